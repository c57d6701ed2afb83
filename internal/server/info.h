// The system information route, GET /__info: the host name, an identifier
// of this machine, the system's display name, the kernel release, the
// agent's version and the hardware name, read afresh for every request.
//
// The machine identifier is never the raw /etc/machine-id: that one is
// confidential to the system. Web pages get the form that systemd derives
// for one application (HMAC-SHA256 keyed by the machine ID over this
// agent's fixed application ID, cut to 128 bits, marked as a version-4
// UUID): stable on one machine, useless for tracking across applications.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/server/http.h"

namespace orvn::server {

// This agent's application ID for the machine identifier.
inline constexpr std::string_view kInfoAppID = "b7440c9b4f344759860e78b30127234e";

// The handler of /__info for an agent of version `version`.
Handler infoHandler(std::string version);

// The trimmed content of the first of `paths` that can be read and is not
// blank; "" when none qualifies.
std::string readMachineID(const std::vector<std::string>& paths = {"/etc/machine-id",
                                                                    "/var/lib/dbus/machine-id"});

// The application-specific form of a machine ID (32 hexadecimal digits) as
// 32 lower-case hexadecimal digits; "" when `machine_id` is not such an ID
// (empty, all zeros, or anything else).
std::string appSpecificMachineID(std::string_view machine_id);

// PRETTY_NAME of /etc/os-release; "" when the file cannot be read.
std::string readOSPretty();
// The value of the first line (trimmed) that begins with "PRETTY_NAME=",
// with every quote character at both ends removed; "" when there is none.
std::string parseOSReleasePretty(std::string_view content);

// The kernel release; "" when uname fails.
std::string readKernel();
// The hardware name (such as x86_64); when uname fails, the name of the
// architecture the agent was built for ("amd64" for x86-64).
std::string readArch();
// The bytes of a uname field before its first zero byte, at most 65.
std::string utsnameToString(const char* field, size_t size);

}  // namespace orvn::server
