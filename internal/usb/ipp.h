// The IPP transport: print data sent to a stored IPP printer as an IPP/1.1
// Print-Job over plain HTTP, and the one question the agent asks such a
// printer, its default resolution (Get-Printer-Attributes). Requests are
// encoded and replies walked by hand (binary IPP, big-endian); HTTP is
// carried by libcurl, one easy handle per request, 8 s for the whole
// exchange, proxy settings from the environment. Every status code of the
// successful range (0x0000 to 0x00FF) counts as success; one other than
// 0x0000 is logged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/common/error.h"
#include "internal/usb/printer.h"

namespace orvn::usb {

// Print-Job to "http://" + Address + "/ipp/print", the data as the document
// and the printer's JobAttrs as job attributes.
Err writeIPP(const Printer& p, std::string_view data);

// The encoded Print-Job request (document appended); fails with
// "empty host:port" for a blank address.
Expected<std::string> buildIPPPrintJob(std::string_view address, std::string_view data,
                                       const std::optional<JobAttrs>& attrs);

// The encoded Get-Printer-Attributes request asking for `attribute`.
std::string buildIPPGetPrinterAttributes(std::string_view address, std::string_view attribute);

// Append one attribute: value-tag, name and value with their 2-byte lengths.
void writeAttr(std::string& buf, uint8_t value_tag, std::string_view name, std::string_view value);
// Append one integer attribute (value-tag 0x21, 4-byte signed value).
void writeIntAttr(std::string& buf, std::string_view name, int32_t value);

struct IPPResolution {
  uint32_t x = 0;   // cross-feed, dots per inch
  uint32_t y = 0;   // feed, dots per inch
};

// The printer's "printer-resolution-default", in dots per inch.
Expected<IPPResolution> QueryIPPResolution(const std::string& address);

// Posts an encoded request and returns the whole reply body; a body longer
// than 1 MiB fails the request.
Expected<std::string> postIPP(const std::string& address, std::string_view request);

struct IPPAttribute {
  bool found = false;
  uint8_t value_tag = 0;
  std::string value;
};

// The first attribute named `name` in a reply (after checking its status).
Expected<IPPAttribute> findIPPAttribute(std::string_view reply, std::string_view name);

// A resolution attribute (value-tag 0x32) of a reply, dots per centimetre
// converted to dots per inch; fails unless both values come to 1 to 65535.
Expected<IPPResolution> parseIPPResolution(std::string_view reply, std::string_view name);

// "successful-ok", "client-error-not-found", ..., or "unknown-0x0405".
std::string ippStatusName(uint16_t status);

}  // namespace orvn::usb
