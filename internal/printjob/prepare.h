// The slow first steps of a print job, taken while the job still arrives
// (a page's /write of a large label): the printer looked up and, for a raw
// TCP printer, its connection opened, so that once the job's last byte is
// in only the write is left.
//
// Only a head start: the job takes what was prepared when it names the
// same printer; it waits for a preparation under way, never for one that
// has not begun (that one then never runs), and does the steps itself
// when there is nothing to take. A connection prepared and not taken is
// closed with nothing sent on it.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "internal/usb/transport.h"

namespace orvn::printjob {

class Preparation {
 public:
  // For the printer `uid` names among those found with the stored network
  // printers at `network_printers_path`.
  Preparation(std::string uid, std::string network_printers_path);
  Preparation(const Preparation&) = delete;
  Preparation& operator=(const Preparation&) = delete;

  // On a thread that may block (the connection takes up to 750 ms): looks
  // the printer up and opens its connection. Does nothing once Take or
  // Drop came first.
  void Run();

  struct Prepared {
    usb::Printer printer;
    std::optional<usb::TcpConn> opened;   // a raw TCP printer's, when it opened
  };
  // What was prepared for `uid`, once Run has ended if it has begun; none
  // when the uid differs, the printer was not found, or Run had not begun.
  // Ends the preparation.
  std::optional<Prepared> Take(const std::string& uid);

  // The job went: ends the preparation without waiting for it.
  void Drop();

 private:
  enum class Stage { kWaiting, kRunning, kDone, kEnded };

  const std::string uid_;
  const std::string network_printers_path_;
  std::mutex mu_;   // guards what follows
  std::condition_variable done_;
  Stage stage_ = Stage::kWaiting;
  std::optional<Prepared> prepared_;
};

}  // namespace orvn::printjob
