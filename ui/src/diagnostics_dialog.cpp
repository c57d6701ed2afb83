// The card's diagnostics report dialog and the removal of a network printer.
// The agent is asked on a worker thread; the card's button shows a spinner
// until the answer is in, and an answer for a page that has gone is dropped.
#include <string>

#include "ui/src/busy_button.h"
#include "ui/src/logging.h"
#include "ui/src/message_dialog.h"
#include "ui/src/page_host.h"
#include "ui/src/printer_actions.h"

namespace orvn::ui {
namespace {

constexpr std::string_view kModule = "printers";

// Owned by the copy button's clicked connection; `report` is a copy of the text, and `window` is
// empty outside the main window.
struct CopyData {
  std::string report;
  GRef<TovkPageHost> window;  // none outside the main window
};

// Without a default display nothing is copied and no toast is shown.
void copy_diagnostics(GtkButton*, gpointer data) {
  auto* copy = static_cast<CopyData*>(data);
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return;
  gdk_clipboard_set_text(gdk_display_get_clipboard(display), copy->report.c_str());
  if (copy->window) show_toast(copy->window.get(), "Diagnostics copied to clipboard");
}

// Owned by the confirm dialog's response connection and deleted with it.
struct RemoveData {
  std::string uid;
  std::string name;
  AgentConnection agent;
  CardCall call;  // the card's remove button
};

// Only "remove" acts; cancel or closing the dialog does nothing.
void on_remove_printer_response(AdwMessageDialog*, const char* response, gpointer data) {
  if (std::string_view(response) != "remove") return;
  const RemoveData& state = *static_cast<RemoveData*>(data);
  // Shows the spinner on the card's remove button until Finish runs in the reply callback.
  state.call.Start();
  call_agent_in_worker(
      state.agent, "RemoveNetworkPrinter", g_variant_new("(s)", state.uid.c_str()), "()",
      fmt::format("RemoveNetworkPrinter({})", state.uid),
      [uid = state.uid, name = state.name, call = state.call](Result<VariantRef>& reply) {
        auto [held, window] = call.Finish();
        if (reply) {
          if (window != nullptr) show_toast(window, fmt::format("Removed {}", name));
          // The page is refreshed only while it is still held.
          if (held) refresh_after_printer_change(held.get());
          return;
        }
        // Logged on every failure; the toast needs a window.
        LogF(Level::kWarn, kModule, "remove_network_printer({}): {:#}", uid, reply.error());
        if (window != nullptr) show_toast(window, fmt::format("Could not remove: {:#}", reply.error()));
      });
}

// `report` is copied both into the text buffer and into CopyData's std::string, so the caller's
// pointer only has to live for this call.
void present_diagnostics(TovkPageHost* window, const std::string& name, const char* report) {
  GtkWidget* view = gtk_text_view_new();
  gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
  gtk_text_view_set_monospace(GTK_TEXT_VIEW(view), TRUE);
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
  gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), report, -1);
  GtkWidget* scrolled = gtk_scrolled_window_new();
  gtk_scrolled_window_set_has_frame(GTK_SCROLLED_WINDOW(scrolled), TRUE);
  // Gives the scrolled area a minimum of 640 by 420 pixels, so the report opens large enough to
  // read.
  gtk_scrolled_window_set_min_content_width(GTK_SCROLLED_WINDOW(scrolled), 640);
  gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(scrolled), 420);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scrolled), view);

  GtkWidget* copy = gtk_button_new_with_label("Copy report");
  gtk_widget_set_halign(copy, GTK_ALIGN_END);
  gtk_widget_add_css_class(copy, "flat");
  // The CopyData is deleted by the destroy notify when the button's connection goes away.
  g_signal_connect_data(
      copy, "clicked", G_CALLBACK(copy_diagnostics),
      new CopyData{report, GRef<TovkPageHost>::Share(window)},
      [](gpointer d, GClosure*) { delete static_cast<CopyData*>(d); }, GConnectFlags(0));

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_margin_top(box, 12);
  gtk_box_append(GTK_BOX(box), scrolled);
  gtk_box_append(GTK_BOX(box), copy);

  GtkWidget* dialog = NewMessageDialog(
      GTK_WINDOW(window), fmt::format("Diagnostics · {}", name),
      "Output of every available ZPL status / configuration query. Use Copy to paste into a "
      "support ticket.",
      box, {{"close", "Close"}}, nullptr, "close");
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace

// Asks the agent for the report. A failure is logged and, with a window, toasted. A success
// without a window is dropped, since the dialog needs one.
void show_diagnostics_dialog(GtkButton* button, gpointer data) {
  auto* action = static_cast<CardAction*>(data);
  CallForCard(
      button, *action, "GetDiagnostics", "(s)",
      [uid = action->uid, name = action->name](Result<VariantRef>& reply, CardCall::Back back) {
        TovkPageHost* window = back.window;
        if (!reply) {
          std::string text = reply.error().Chain();
          LogF(Level::kWarn, kModule, "get_diagnostics({}): {}", uid, text);
          if (window != nullptr) show_toast(window, fmt::format("Diagnostics failed: {}", text));
          return;
        }
        if (window == nullptr) return;
        const char* report = nullptr;
        // "&s" borrows the string inside the reply variant instead of copying it, so it is valid
        // only while `reply` lives; present_diagnostics copies it.
        g_variant_get(reply->get(), "(&s)", &report);
        present_diagnostics(window, name, report);
      });
}

// Returns without any dialog when the page has no agent or is not inside a page host. The CardCall
// is made now, so confirming later spins this same button.
void confirm_remove_printer(GtkButton* button, gpointer data) {
  auto* action = static_cast<CardAction*>(data);
  std::optional<AgentConnection> agent = printers_page_agent(action->page.get());
  if (!agent) return;
  TovkPageHost* window = find_page_host(GTK_WIDGET(action->page.get()));
  if (window == nullptr) return;  // the dialog needs the main window
  GtkWidget* dialog = NewMessageDialog(
      GTK_WINDOW(window), fmt::format("Remove {}?", action->name),
      "This removes the printer from the agent's configured list. The printer itself is "
      "untouched — you can add it back any time using its host/IP.",
      nullptr,
      {{"cancel", "Cancel"}, {"remove", "Remove", ADW_RESPONSE_DESTRUCTIVE}}, "cancel", "cancel");
  // RemoveData takes copies of uid, name and agent, so nothing from `action` is read after this
  // returns.
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(on_remove_printer_response),
      new RemoveData{action->uid, action->name, *agent, CardCall::For(button, *action)},
      [](gpointer d, GClosure*) { delete static_cast<RemoveData*>(d); }, GConnectFlags(0));
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace orvn::ui
