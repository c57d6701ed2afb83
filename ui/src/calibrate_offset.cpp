// The card's Calibrate button and the print offset dialog. The agent is
// asked on worker threads; the card's button shows a spinner until the
// answer is in, and an answer for a page that has gone is dropped.
#include <cmath>
#include <memory>
#include <string>

#include "ui/src/busy_button.h"
#include "ui/src/logging.h"
#include "ui/src/message_dialog.h"
#include "ui/src/page_host.h"
#include "ui/src/printer_actions.h"
#include "ui/src/printer_text.h"

namespace orvn::ui {
namespace {

constexpr std::string_view kModule = "printers";

// Timeout callback scheduled by on_calibrate_clicked; returning G_SOURCE_REMOVE makes it run once,
// and the page reference passed in as `page` is dropped by the g_object_unref destroy notify given
// with the timeout.
gboolean refresh_after_calibrate(gpointer page) {
  refresh_after_printer_change(TOVK_PRINTERS_PAGE(page));
  return G_SOURCE_REMOVE;
}

// Per-row data for the value-changed handler: the hint label to rewrite and the dpi fixed when the
// row was built; freed by the closure's destroy notify when the handler is disconnected.
struct HintData {
  GRef<GtkWidget> label;
  uint32_t dpi;
};

// Called once while the row is built and again on each value change, so the millimetre hint always
// matches the dots in the spin button.
void update_mm_hint(GtkWidget* label, int32_t dots, uint32_t dpi) {
  gtk_label_set_text(GTK_LABEL(label), MmHint(dots, dpi).c_str());
}

void on_offset_value_changed(GtkSpinButton* spin, gpointer data) {
  auto* hint = static_cast<HintData*>(data);
  update_mm_hint(hint->label.get(), gtk_spin_button_get_value_as_int(spin), hint->dpi);
}

// `box` is what the dialog packs; `spin` is kept so the response handler can read the value back
// later.
struct OffsetRow {
  GtkWidget* box;
  GtkWidget* spin;
};

// Builds one row of title label, spin button and dim hint; the returned widgets are not yet
// parented, so the caller must append `box` somewhere.
OffsetRow offset_spin_row(const char* title, int32_t value, uint32_t dpi) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  GtkWidget* label = gtk_label_new(title);
  gtk_widget_set_halign(label, GTK_ALIGN_START);
  gtk_label_set_width_chars(GTK_LABEL(label), 16);

  // Range -200 to 200 dots, step 1, page 10; the page size is 0, as a spin button's adjustment
  // needs.
  GtkAdjustment* adj = gtk_adjustment_new(value, -200, 200, 1, 10, 0);
  // Zero digits, so the field holds whole dots only.
  GtkWidget* spin = gtk_spin_button_new(adj, 1, 0);
  gtk_spin_button_set_numeric(GTK_SPIN_BUTTON(spin), TRUE);
  gtk_spin_button_set_value(GTK_SPIN_BUTTON(spin), value);
  // The row's title names the field for screen readers too.
  gtk_accessible_update_relation(GTK_ACCESSIBLE(spin), GTK_ACCESSIBLE_RELATION_LABELLED_BY,
                                 label, nullptr, -1);

  GtkWidget* hint = gtk_label_new("");
  gtk_widget_set_halign(hint, GTK_ALIGN_START);
  gtk_widget_add_css_class(hint, "dim-label");
  // The hint is filled before the handler is connected, so it is right from the first paint and
  // not only after the first change.
  update_mm_hint(hint, value, dpi);

  gtk_box_append(GTK_BOX(box), label);
  gtk_box_append(GTK_BOX(box), spin);
  gtk_box_append(GTK_BOX(box), hint);
  // The HintData is created per row and deleted by the destroy notify when this connection goes
  // away, so each spin owns its own copy.
  g_signal_connect_data(
      spin, "value-changed", G_CALLBACK(on_offset_value_changed),
      new HintData{GRef<GtkWidget>::Share(hint), dpi},
      [](gpointer d, GClosure*) { delete static_cast<HintData*>(d); }, GConnectFlags(0));
  return {box, spin};
}

// Everything the response handler needs, owned by the dialog's response connection and deleted
// with it, which can happen before the agent answers.
struct OffsetDialogState {
  std::string uid;
  std::string name;
  GRef<GtkWidget> x_spin;
  GRef<GtkWidget> y_spin;
  AgentConnection agent;
  CardCall call;  // the card's Offset… button
};

// "save" sends the rounded spin values, "reset" sends 0 and 0 without reading the spins, and any
// other id (cancel or close) returns before calling the agent.
void on_offset_response(AdwMessageDialog*, const char* response, gpointer data) {
  auto* state = static_cast<OffsetDialogState*>(data);
  std::string_view id = response;
  int32_t x = 0, y = 0;
  if (id == "save") {
    // std::lround rounds halves away from zero, so a value of -2.5 becomes -3 and 2.5 becomes 3.
    x = static_cast<int32_t>(std::lround(SpinValue(state->x_spin.get())));
    y = static_cast<int32_t>(std::lround(SpinValue(state->y_spin.get())));
  } else if (id != "reset") {
    return;
  }
  // Start shows the card button's spinner; the reply callback's Finish ends it, so both must be
  // paired on every path.
  state->call.Start();
  call_agent_in_worker(
      state->agent, "SetPrintOffset", g_variant_new("(sii)", state->uid.c_str(), x, y), "()",
      fmt::format("SetPrintOffset({}, {}, {})", state->uid, x, y),
      [uid = state->uid, name = state->name, call = state->call, x, y](Result<VariantRef>& reply) {
        // `held` is empty once the printers page has gone and `window` is null outside the main
        // window; each is checked before use.
        auto [held, window] = call.Finish();
        if (reply) {
          if (window != nullptr) show_toast(window, OffsetSavedToast(name, x, y));
          if (held) refresh_printers_page(held.get());
          return;
        }
        // A failure is always logged; the toast appears only when there is a window to show it in.
        LogF(Level::kWarn, kModule, "set_print_offset({}): {:#}", uid, reply.error());
        if (window != nullptr) {
          show_toast(window, fmt::format("Could not save offset: {:#}", reply.error()));
        }
      });
}

// Both rows use kOffsetHintDpi for their hints, not a dpi read from the printer.
void present_offset_dialog(TovkPageHost* window, const std::string& uid,
                           const std::string& name, const AgentConnection& agent,
                           const CardCall& call, int32_t x, int32_t y) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_margin_top(box, 12);
  gtk_widget_set_margin_bottom(box, 4);
  OffsetRow x_row = offset_spin_row("Horizontal (X)", x, kOffsetHintDpi);
  OffsetRow y_row = offset_spin_row("Vertical (Y)", y, kOffsetHintDpi);
  gtk_box_append(GTK_BOX(box), x_row.box);
  gtk_box_append(GTK_BOX(box), y_row.box);

  GtkWidget* dialog = NewMessageDialog(
      GTK_WINDOW(window), fmt::format("Print offset · {}", name),
      "Shift every print on this printer by the given dots. Use small values (±10 dots ≈ "
      "±1.2 mm at 203 dpi) to nudge prints that land slightly off the label.",
      box,
      {{"cancel", "Cancel"}, {"reset", "Reset to 0"}, {"save", "Save", ADW_RESPONSE_SUGGESTED}},
      "save", "cancel");
  // The state takes copies of uid, name, agent and call, plus shares of both spins, so the dialog
  // needs nothing from the caller after this returns.
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(on_offset_response),
      new OffsetDialogState{uid, name, GRef<GtkWidget>::Share(x_row.spin),
                            GRef<GtkWidget>::Share(y_row.spin), agent, call},
      [](gpointer d, GClosure*) { delete static_cast<OffsetDialogState*>(d); }, GConnectFlags(0));
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace

// Asks the agent to calibrate; on success it toasts and schedules one page refresh 8 seconds
// later, holding a reference to the page until that timeout runs.
void on_calibrate_clicked(GtkButton* button, gpointer data) {
  auto* action = static_cast<CardAction*>(data);
  CallForCard(
      button, *action, "Calibrate", "()",
      [uid = action->uid, name = action->name](Result<VariantRef>& reply, CardCall::Back back) {
        auto& [held, window] = back;
        if (reply) {
          // With no window, success does nothing at all: neither toast nor the delayed refresh.
          if (window == nullptr) return;
          show_toast(window, fmt::format("Calibrating {}. Refreshing dims in a few seconds…", name));
          g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, 8, refresh_after_calibrate,
                                     g_object_ref(held.get()), g_object_unref);
          return;
        }
        // Without a window the error is logged in its {:?} form; with one, the Chain text is both
        // logged and shown in the toast.
        if (window == nullptr) {
          LogF(Level::kWarn, kModule, "calibrate({}): {:?}", uid, reply.error());
          return;
        }
        std::string text = reply.error().Chain();
        LogF(Level::kWarn, kModule, "calibrate({}): {}", uid, text);
        show_toast(window, CalibrateFailedToast(text));
      });
}

// Reads the current offset first and opens the dialog with it; the CardCall made here is handed to
// the dialog, so Save later spins this same button.
void show_offset_dialog(GtkButton* button, gpointer data) {
  auto* action = static_cast<CardAction*>(data);
  CardCall call = CardCall::For(button, *action);
  CallForCard(
      button, *action, "GetPrintOffset", "(ii)",
      [uid = action->uid, name = action->name, call](Result<VariantRef>& reply,
                                                     CardCall::Back back) {
        int32_t x = 0, y = 0;
        // On a failed read x and y stay 0, so the dialog still opens, starting from zero.
        if (reply) g_variant_get(reply->get(), "(ii)", &x, &y);
        // The agent comes from the page only while the page is still held; with no page or no
        // window, no dialog is shown.
        std::optional<AgentConnection> agent =
            back.page ? printers_page_agent(back.page.get()) : std::nullopt;
        if (back.window == nullptr || !agent) return;  // the dialog needs the main window
        present_offset_dialog(back.window, uid, name, *agent, call, x, y);
      });
}

}  // namespace orvn::ui
