/*
 * Wires the Printers page's three set-up buttons to handlers that share one UsbSetup record, which
 * holds the page, the fix button and the page's refresh function. Detect refreshes the page, then
 * builds a USB report on a worker and shows it in a dialog; that dialog's "fix" response re-emits
 * the fix button's click. Fix runs the permission-refresh command on a worker and toasts the
 * outcome. Pair tries each Bluetooth settings command in turn. Worker completions hold the page
 * and buttons only weakly and do nothing once the page is gone.
 */
#include "ui/src/usb_setup.h"

#include <adwaita.h>

#include <memory>
#include <string>

#include "internal/common/subprocess.h"
#include "internal/common/utf8.h"
#include "ui/src/busy_button.h"
#include "ui/src/debug_text.h"
#include "ui/src/gobject_ptr.h"
#include "ui/src/logging.h"
#include "ui/src/main_channel.h"
#include "ui/src/page_host.h"
#include "ui/src/usb_report.h"

namespace orvn::ui {
namespace {

constexpr std::string_view kModule = "printers";

// What the handlers share. The buttons live inside the page, so the page
// outlives every emission of their signals.
struct UsbSetup {
  // The widget used to find the page host for toasts; its liveness gates every worker completion.
  GtkWidget* page;
  GtkWidget* fix_button;
  // Plain function pointer, so completions copy it rather than keeping the shared record.
  void (*refresh)(GtkWidget* page);
};

void Toast(TovkPageHost* window, std::string_view message) {
  if (window != nullptr) show_toast(window, message);
}

// ---- the permission refresh ----

// Runs the refresh and waits for it (the password prompt included), on a
// worker: done, or the failure as the toast to show.
Status RunPermissionRefresh(const std::vector<std::string>& argv) {
  // A spawn failure is reported by errno; a non-zero exit is handled separately below.
  auto run = Run(argv);
  if (!run) {
    std::string why = ErrorChain::Os(run.error().sys_errno()).Short();
    LogF(Level::kError, kModule, "spawn pkexec: {}", why);
    return ErrorChain(fmt::format("Could not run pkexec: {}", why));
  }
  if (run->exit_status == 0) return Done{};
  // stderr is made valid UTF-8 before it is logged and turned into toast text.
  std::string err = ValidUtf8(run->err);
  LogF(Level::kWarn, kModule, "pkexec exit={} stderr={:?}", run->exit_status, Dbg{err});
  return ErrorChain(pkexec_failure_toast(run->exit_status, err));
}

void FixUsbPermissions(GtkButton* button, gpointer data) {
  auto* setup = static_cast<UsbSetup*>(data);
  TovkPageHost* window = find_page_host(setup->page);
  auto argv = permission_refresh_command();
  // A refused command shows a toast and returns before the button is marked busy, so there is no
  // spinner to undo.
  if (!argv) {
    LogF(Level::kError, kModule, "fix_perms: {:#}", argv.error());
    Toast(window, fmt::format("Permission refresh refused: {:#}", argv.error()));
    return;
  }
  SetButtonBusy(GTK_WIDGET(button), true);
  RunInWorker([argv = std::move(*argv)] { return RunPermissionRefresh(argv); },
              [page = GWeak<GtkWidget>(setup->page), button = GWeak<GtkWidget>(GTK_WIDGET(button)),
               refresh = setup->refresh](Status& outcome) {
                // The button is un-busied whenever it still exists, even if the page has gone.
                if (GRef<GtkWidget> b = button.Get()) SetButtonBusy(b.get(), false);
                GRef<GtkWidget> held = page.Get();
                if (!held) return;
                TovkPageHost* window = find_page_host(held.get());
                if (!outcome) {
                  // Only the top of the error chain is shown, not the whole chain.
                  Toast(window, outcome.error().top());
                  return;
                }
                Toast(window, "Printer permissions refreshed. Try printing again.");
                // The page is reloaded only after success, so failures leave its list as it was.
                refresh(held.get());
              });
}

// ---- the detection report ----

struct CopyClosure {
  // A copy of the report text, so the closure needs nothing from the dialog's report.
  std::string report;
  TovkPageHost* window;  // weakly held: may be gone by the time of the click
};

// Runs when the clicked handler is disconnected, at the latest when the copy button is destroyed.
// If the window still exists, its weak pointer is removed so it never writes into the freed
// closure.
void ClearWeak(gpointer data, GClosure*) {
  auto* c = static_cast<CopyClosure*>(data);
  if (c->window != nullptr) {
    g_object_remove_weak_pointer(G_OBJECT(c->window), reinterpret_cast<gpointer*>(&c->window));
  }
  delete c;
}

void CopyUsbReport(GtkButton*, gpointer data) {
  auto* c = static_cast<CopyClosure*>(data);
  GdkDisplay* display = gdk_display_get_default();
  // Without a default display there is no clipboard, and nothing is copied or toasted.
  if (display == nullptr) return;
  gdk_clipboard_set_text(gdk_display_get_clipboard(display), c->report.c_str());
  Toast(c->window, "Report copied to clipboard");
}

// The dialog closes itself once its response has been handled.
void OnUsbReportResponse(AdwMessageDialog*, const char* response, gpointer data) {
  auto* setup = static_cast<UsbSetup*>(data);
  // Re-emitting clicked runs the same path as pressing Refresh directly, spinner included; the
  // "close" response does nothing here.
  if (g_strcmp0(response, "fix") == 0) g_signal_emit_by_name(setup->fix_button, "clicked");
}

void PresentUsbReport(TovkPageHost* window, UsbSetup* setup, const UsbReport& report) {
  // The dialog is made transient for the host window; its heading comes from the report and its
  // body from the verdict.
  GtkWidget* dialog = adw_message_dialog_new(GTK_WINDOW(window),
                                             usb_report_heading(report).c_str(), nullptr);
  adw_message_dialog_set_body(ADW_MESSAGE_DIALOG(dialog), report.verdict.c_str());

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_margin_top(box, 12);
  GtkWidget* scrolled = gtk_scrolled_window_new();
  gtk_scrolled_window_set_has_frame(GTK_SCROLLED_WINDOW(scrolled), TRUE);
  gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(scrolled), 220);
  gtk_scrolled_window_set_min_content_width(GTK_SCROLLED_WINDOW(scrolled), 420);
  GtkWidget* text = gtk_text_view_new();
  gtk_text_view_set_editable(GTK_TEXT_VIEW(text), FALSE);
  gtk_text_view_set_monospace(GTK_TEXT_VIEW(text), TRUE);
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(text), GTK_WRAP_WORD_CHAR);
  // A length of -1 makes GTK read the report up to its terminating NUL.
  gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(text)), report.report.c_str(),
                           -1);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scrolled), text);
  gtk_box_append(GTK_BOX(box), scrolled);
  GtkWidget* copy = gtk_button_new_with_label("Copy report");
  gtk_widget_set_halign(copy, GTK_ALIGN_END);
  gtk_widget_add_css_class(copy, "flat");
  auto* closure = new CopyClosure{report.report, window};
  // If the window is finalized first, GLib sets closure->window to null, and Toast then skips the
  // message.
  g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&closure->window));
  g_signal_connect_data(copy, "clicked", G_CALLBACK(CopyUsbReport), closure, ClearWeak,
                        GConnectFlags(0));
  gtk_box_append(GTK_BOX(box), copy);
  adw_message_dialog_set_extra_child(ADW_MESSAGE_DIALOG(dialog), box);

  adw_message_dialog_add_response(ADW_MESSAGE_DIALOG(dialog), "close", "Close");
  // The fix response exists only when the report asks for it; as the default response it is taken
  // when Enter is pressed.
  if (report.needs_permission_fix) {
    adw_message_dialog_add_response(ADW_MESSAGE_DIALOG(dialog), "fix", "Refresh permissions");
    adw_message_dialog_set_response_appearance(ADW_MESSAGE_DIALOG(dialog), "fix",
                                               ADW_RESPONSE_SUGGESTED);
    adw_message_dialog_set_default_response(ADW_MESSAGE_DIALOG(dialog), "fix");
  }
  // Escape or the window's close control yields "close", which the handler ignores.
  adw_message_dialog_set_close_response(ADW_MESSAGE_DIALOG(dialog), "close");
  g_signal_connect(dialog, "response", G_CALLBACK(OnUsbReportResponse), setup);
  gtk_window_present(GTK_WINDOW(dialog));
}

// The report (lsusb, the device nodes, sysfs) is built on a worker.
void ShowUsbReportDialog(GtkButton* detect, gpointer data) {
  auto* setup = static_cast<UsbSetup*>(data);
  SetButtonBusy(GTK_WIDGET(detect), true);
  // Reloads the page synchronously before the report is built, so the list and the report come
  // from about the same moment.
  setup->refresh(setup->page);
  RunInWorker([]() -> Result<UsbReport> { return build_usb_report(); },
              [setup, page = GWeak<GtkWidget>(setup->page),
               detect = GWeak<GtkWidget>(GTK_WIDGET(detect))](Result<UsbReport>& report) {
                GRef<GtkWidget> button = detect.Get();
                if (button) SetButtonBusy(button.get(), false);
                // A failed report is only logged; no toast or dialog follows.
                if (!report) {
                  LogF(Level::kWarn, kModule, "build_usb_report: {:#}", report.error());
                  return;
                }
                GRef<GtkWidget> held = page.Get();
                // `setup` lives as long as the page's buttons.
                if (!held || !button) return;
                if (TovkPageHost* window = find_page_host(held.get())) {
                  PresentUsbReport(window, setup, *report);
                }
              });
}

// ---- Bluetooth settings ----

void Reaped(GObject* process, GAsyncResult* result, gpointer) {
  // The error is discarded; this call only collects the exit.
  g_subprocess_wait_finish(G_SUBPROCESS(process), result, nullptr);
  // Drops the reference from g_subprocess_newv, which has kept the process object alive until it
  // exited.
  g_object_unref(process);
}

void OpenBluetoothSettings(GtkButton* button, gpointer data) {
  auto* setup = static_cast<UsbSetup*>(data);
  gtk_widget_set_sensitive(GTK_WIDGET(button), FALSE);
  TovkPageHost* window = find_page_host(setup->page);
  // Stays as the reason when every command is missing from PATH.
  std::optional<std::string> failure = "no known Bluetooth settings panel found on PATH";
  for (const auto& command : bluetooth_settings_commands()) {
    std::vector<const char*> argv;
    for (const auto& a : command) argv.push_back(a.c_str());
    // g_subprocess_newv needs a NULL-terminated argv.
    argv.push_back(nullptr);
    GError* error = nullptr;
    GSubprocess* process = g_subprocess_newv(
        argv.data(),
        GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_SILENCE),
        &error);
    if (process != nullptr) {
      // Standard input is the null device. The exit is collected when it
      // comes.
      g_subprocess_wait_async(process, nullptr, Reaped, nullptr);
      failure.reset();
      break;
    }
    // A missing program moves on to the next command; any other spawn error is kept as the reason
    // and ends the search. For example, if the first command is missing and the second starts,
    // failure is reset and the success toast is shown.
    bool missing = g_error_matches(error, G_SPAWN_ERROR, G_SPAWN_ERROR_NOENT);
    if (!missing) failure = error->message;
    g_error_free(error);
    if (!missing) break;
  }
  if (!failure) {
    Toast(window, "Opened your system's Bluetooth settings");
  } else {
    LogF(Level::kWarn, kModule, "open bluetooth settings: {}", *failure);
    Toast(window, "Couldn't open Bluetooth settings \u2014 open it from your system menu, then "
                  "pair the printer there.");
  }
  // The button is re-enabled on both outcomes.
  gtk_widget_set_sensitive(GTK_WIDGET(button), TRUE);
}

}  // namespace

void connect_usb_setup_buttons(GtkWidget* page, GtkWidget* detect_button,
                               GtkWidget* fix_permissions_button, GtkWidget* pair_bluetooth_button,
                               void (*refresh)(GtkWidget* page)) {
  // One shared record, freed with the last button's handler.
  auto setup = std::make_shared<UsbSetup>(UsbSetup{page, fix_permissions_button, refresh});
  // Each button owns one Holder, freed by set_data_full when the button is finalized; the
  // shared_ptr frees the UsbSetup once all three Holders are gone.
  struct Holder {
    std::shared_ptr<UsbSetup> setup;
  };
  auto connect = [&](GtkWidget* button, GCallback handler) {
    auto* holder = new Holder{setup};
    // The handler receives a raw pointer. It stays valid for as long as this button's Holder
    // exists, so the signal has no destroy function of its own.
    g_signal_connect_data(button, "clicked", handler, holder->setup.get(),
                          nullptr, GConnectFlags(0));
    g_object_set_data_full(G_OBJECT(button), "orvn-usb-setup", holder,
                           [](gpointer h) { delete static_cast<Holder*>(h); });
  };
  connect(detect_button, G_CALLBACK(ShowUsbReportDialog));
  connect(fix_permissions_button, G_CALLBACK(FixUsbPermissions));
  connect(pair_bluetooth_button, G_CALLBACK(OpenBluetoothSettings));
}

}  // namespace orvn::ui
