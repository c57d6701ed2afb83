/*
 * Sends one job to a printer and records it. The stored offset may rewrite the ZPL, and an IPP
 * printer gets job attributes from its stored quality. The write runs inside an activity scope,
 * and a history entry follows whether or not the write failed.
 */
#include "internal/printjob/print.h"

#include <utility>

#include "internal/activity/activity.h"
#include "internal/offsets/store.h"
#include "internal/printerinfo/store.h"
#include "internal/usb/transport.h"
#include "internal/zpllog/logger.h"

namespace orvn::printjob {

Err printAndRecord(usb::Printer& printer, const PrintJob& job, offsets::Store* offsets,
                   printerinfo::Store* printer_info, zpllog::Logger* zpl_log,
                   offsets::Offset* applied) {
  // The job goes out as it came, without a copy, unless the offset changes it.
  offsets::Offset offset;
  std::string shifted;
  std::string_view bytes = job.zpl;
  if (offsets != nullptr) {
    offset = offsets->Get(job.uid);
    // bytes points into shifted only when Rewrite changed the job, so shifted must outlive the
    // write.
    if (offsets::Rewrite(job.zpl, offset, shifted)) bytes = shifted;
  }
  if (printer.Connection.transport() == usb::Transport::kIpp && printer_info != nullptr) {
    auto [info, known] = printer_info->Get(job.uid);
    if (known && !info.LastQualitySetAt.IsZero()) {
      // When both stored values are 0, this sets Attrs to none.
      printer.Attrs = qualityToJobAttrs(info.Speed, info.Darkness);
    }
  }

  Err err;
  {
    activity::Scope busy;
    err = job.opened != nullptr ? printer.Write(bytes, std::move(*job.opened))
                                : printer.Write(bytes);
  }

  if (zpl_log != nullptr) {
    zpllog::Entry e;
    e.Src = job.source;
    e.UID = job.uid;
    e.Origin = job.origin;
    // The entry keeps the job as received and its size, not the shifted bytes.
    e.Bytes = static_cast<int64_t>(job.zpl.size());
    e.OffsetX = offset.XDots;
    e.OffsetY = offset.YDots;
    zpllog::SetZPL(e, job.zpl);
    if (err) e.Error = err->message();
    zpl_log->Log(std::move(e));
  }
  if (applied != nullptr) *applied = offset;
  return err;
}

std::optional<usb::JobAttrs> qualityToJobAttrs(uint8_t speed, uint8_t darkness) {
  if (speed == 0 && darkness == 0) return std::nullopt;
  usb::JobAttrs attrs;
  // For example, speed 4 and darkness 0 give SpeedIPS 4 and no Darkness.
  if (speed != 0) attrs.SpeedIPS = speed;
  if (darkness != 0) attrs.Darkness = darkness;
  return attrs;
}

}  // namespace orvn::printjob
