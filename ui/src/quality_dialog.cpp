// The card's print quality dialog: speed and darkness, with presets. The
// agent is asked on worker threads; the card's Quality… button shows a
// spinner until the answer is in, and an answer for a page that has gone is
// dropped.
#include <string>

#include "ui/src/busy_button.h"
#include "ui/src/logging.h"
#include "ui/src/message_dialog.h"
#include "ui/src/page_host.h"
#include "ui/src/printer_actions.h"
#include "ui/src/printer_text.h"

namespace orvn::ui {
namespace {

// Module tag for every warning this file logs.
constexpr std::string_view kModule = "printers";

struct SpinRow {
  GtkWidget* box;
  GtkWidget* spin;
};

// Builds a row with the title and the dim caption on the left and a numeric spin button on the
// right, limited to lower and upper. Steps are 1 and 5 and there are no decimals. The spin is
// labelled by the title for assistive tools. The box goes into the dialog, and the spin is kept so
// its value can be read or set.
SpinRow quality_spin_row(const char* title, unsigned value, const char* subtitle, double lower,
                         double upper) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  gtk_widget_set_hexpand(texts, TRUE);
  GtkWidget* title_label = gtk_label_new(title);
  gtk_widget_set_halign(title_label, GTK_ALIGN_START);
  GtkWidget* subtitle_label = gtk_label_new(subtitle);
  gtk_widget_set_halign(subtitle_label, GTK_ALIGN_START);
  gtk_label_set_xalign(GTK_LABEL(subtitle_label), 0);
  gtk_widget_add_css_class(subtitle_label, "dim-label");
  gtk_widget_add_css_class(subtitle_label, "caption");
  gtk_box_append(GTK_BOX(texts), title_label);
  gtk_box_append(GTK_BOX(texts), subtitle_label);

  GtkAdjustment* adj = gtk_adjustment_new(value, lower, upper, 1, 5, 0);
  GtkWidget* spin = gtk_spin_button_new(adj, 1, 0);
  gtk_spin_button_set_numeric(GTK_SPIN_BUTTON(spin), TRUE);
  gtk_widget_set_valign(spin, GTK_ALIGN_CENTER);
  gtk_spin_button_set_value(GTK_SPIN_BUTTON(spin), value);
  gtk_accessible_update_relation(GTK_ACCESSIBLE(spin), GTK_ACCESSIBLE_RELATION_LABELLED_BY,
                                 title_label, nullptr, -1);

  gtk_box_append(GTK_BOX(box), texts);
  gtk_box_append(GTK_BOX(box), spin);
  return {box, spin};
}

// One per preset button. Its closure's destroy notify frees it together with the handler.
struct PresetData {
  GRef<GtkWidget> speed_spin;
  GRef<GtkWidget> darkness_spin;
  Quality quality;
};

// Fills both spins from the preset. Nothing is sent to the agent until the user presses Save.
void apply_quality_preset(GtkButton*, gpointer data) {
  auto* preset = static_cast<PresetData*>(data);
  gtk_spin_button_set_value(GTK_SPIN_BUTTON(preset->speed_spin.get()), preset->quality.speed);
  gtk_spin_button_set_value(GTK_SPIN_BUTTON(preset->darkness_spin.get()),
                            preset->quality.darkness);
}

// Owned by the dialog's response handler and freed with it. It keeps only the inputs that the Save
// path needs.
struct QualityDialogState {
  std::string uid;
  std::string name;
  GRef<GtkWidget> speed_spin;
  GRef<GtkWidget> darkness_spin;
  AgentConnection agent;
  CardCall call;  // the card's Quality… button
};

// Only the "save" response acts; cancel or any other response leaves the printer untouched.
void on_quality_response(AdwMessageDialog*, const char* response, gpointer data) {
  auto* state = static_cast<QualityDialogState*>(data);
  if (std::string_view(response) != "save") return;
  Quality q = QualityToSend(SpinValue(state->speed_spin.get()),
                            SpinValue(state->darkness_spin.get()));
  // Started before the worker call. The lambda's Finish ends it whether the call succeeds or
  // fails.
  state->call.Start();
  call_agent_in_worker(
      state->agent, "SetPrintQuality",
      g_variant_new("(syy)", state->uid.c_str(), q.speed, q.darkness), "()",
      fmt::format("SetPrintQuality({}, speed={}, dark={})", state->uid, q.speed, q.darkness),
      [uid = state->uid, name = state->name, call = state->call, q](Result<VariantRef>& reply) {
        // window is null once there is nowhere to show a toast, so both results are then only
        // logged or dropped.
        auto [held, window] = call.Finish();
        if (reply) {
          if (window != nullptr) {
            show_toast(window, fmt::format("{}: speed {} IPS, darkness {} (saved)", name, q.speed,
                                           q.darkness));
          }
          return;
        }
        LogF(Level::kWarn, kModule, "set_print_quality({}): {:#}", uid, reply.error());
        if (window != nullptr) {
          show_toast(window, fmt::format("Could not save quality: {:#}", reply.error()));
        }
      });
}

// Lays out the preset buttons above the speed (1–14) and darkness (0–30) spins, starting from
// shown. Opens a modal message dialog on window with Save as the default response and Cancel as
// the close response.
void present_quality_dialog(TovkPageHost* window, const std::string& uid,
                            const std::string& name, const AgentConnection& agent,
                            const CardCall& call, Quality shown) {
  SpinRow speed = quality_spin_row("Speed (inches/sec)", shown.speed, "Higher = faster prints.",
                                   1, 14);
  SpinRow darkness = quality_spin_row(
      "Darkness", shown.darkness, "Higher = darker dots. 10-15 is a sane mid-range start.", 0, 30);

  GtkWidget* presets = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_widget_set_halign(presets, GTK_ALIGN_START);
  gtk_widget_set_margin_top(presets, 2);
  GtkWidget* presets_label = gtk_label_new("Presets:");
  gtk_widget_add_css_class(presets_label, "dim-label");
  gtk_widget_add_css_class(presets_label, "caption");
  gtk_box_append(GTK_BOX(presets), presets_label);
  for (const QualityPreset& preset : kQualityPresets) {
    GtkWidget* preset_button = gtk_button_new_with_label(preset.label);
    gtk_widget_add_css_class(preset_button, "flat");
    // Each button owns its own PresetData, and all of them share the two spins.
    g_signal_connect_data(
        preset_button, "clicked", G_CALLBACK(apply_quality_preset),
        new PresetData{GRef<GtkWidget>::Share(speed.spin), GRef<GtkWidget>::Share(darkness.spin),
                       preset.quality},
        [](gpointer d, GClosure*) { delete static_cast<PresetData*>(d); }, GConnectFlags(0));
    gtk_box_append(GTK_BOX(presets), preset_button);
  }

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_margin_top(box, 12);
  gtk_widget_set_margin_bottom(box, 4);
  gtk_box_append(GTK_BOX(box), presets);
  gtk_box_append(GTK_BOX(box), speed.box);
  gtk_box_append(GTK_BOX(box), darkness.box);

  GtkWidget* dialog = NewMessageDialog(
      GTK_WINDOW(window), fmt::format("Print quality · {}", name),
      "Lower speed and higher darkness sharpen barcodes and small text. Higher speed prints "
      "more labels per minute but can wash out fine detail. Settings persist across reboots — "
      "applied directly on USB/raw printers, or injected per job on IPP-only printers (e.g. "
      "Zebra ZSB).",
      box, {{"cancel", "Cancel"}, {"save", "Save", ADW_RESPONSE_SUGGESTED}}, "save", "cancel");
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(on_quality_response),
      new QualityDialogState{uid, name, GRef<GtkWidget>::Share(speed.spin),
                             GRef<GtkWidget>::Share(darkness.spin), agent, call},
      [](gpointer d, GClosure*) { delete static_cast<QualityDialogState*>(d); },
      GConnectFlags(0));
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace

// Click handler for a card's Quality… button. It asks the agent for the current speed and darkness
// and opens the dialog from the reply.
void show_quality_dialog(GtkButton* button, gpointer data) {
  auto* action = static_cast<CardAction*>(data);
  CardCall call = CardCall::For(button, *action);
  CallForCard(
      button, *action, "GetPrintQuality", "(yy)",
      [uid = action->uid, name = action->name, call](Result<VariantRef>& reply,
                                                     CardCall::Back back) {
        // A failed read still opens the dialog, starting from QualityShown(0, 0), so the user can
        // set values anyway.
        Quality shown = QualityShown(0, 0);
        if (reply) {
          guint8 speed = 0, darkness = 0;
          // The reply is two bytes, read straight into the two guint8 values.
          g_variant_get(reply->get(), "(yy)", &speed, &darkness);
          shown = QualityShown(speed, darkness);
        } else {
          LogF(Level::kWarn, kModule, "get_print_quality({}): {:#}", uid, reply.error());
        }
        // The agent is looked up when the reply arrives, and only from a page that still exists.
        std::optional<AgentConnection> agent =
            back.page ? printers_page_agent(back.page.get()) : std::nullopt;
        if (back.window == nullptr || !agent) return;  // the dialog needs the main window
        present_quality_dialog(back.window, uid, name, *agent, call, shown);
      });
}

}  // namespace orvn::ui
