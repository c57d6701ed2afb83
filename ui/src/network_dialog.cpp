// The "Add a network printer" dialog: a scan of the local network on a
// worker thread whose results fill the fields, and the printer added by
// hand.
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "ui/src/busy_button.h"
#include "ui/src/debug_text.h"
#include "ui/src/logging.h"
#include "ui/src/main_channel.h"
#include "ui/src/message_dialog.h"
#include "ui/src/page_host.h"
#include "ui/src/printer_actions.h"
#include "ui/src/printer_text.h"

#include "internal/common/strings.h"

namespace orvn::ui {
namespace {

// Module tag for every log line of this file.
constexpr std::string_view kModule = "printers";

// The scan's one message: the printers found, or the full error text.
using ScanOutcome = std::variant<std::vector<ScanEntry>, std::string>;
using ScanChannel = MainChannel<ScanOutcome>;

// The fields a scan result fills.
struct Fields {
  // Each copy of Fields holds its own references to the three rows, so a result row or a handler
  // state keeps them alive as long as it exists.
  GRef<GtkWidget> name_row;
  GRef<GtkWidget> host_row;
  GRef<GtkWidget> port_spin;
};

// Data of the Scan button's clicked handler, freed with that handler. Each click copies it for the
// receiver, but every copy shares the same `running` flag. That is why the receiver's reset to
// false is what lets the next click start a scan.
struct ScanButtonState {
  std::shared_ptr<bool> running;
  GRef<GtkWidget> scan_button;
  GRef<GtkWidget> status_label;
  GRef<GtkWidget> result_list;
  GRef<GtkWidget> segment_row;
  AgentConnection agent;
  Fields fields;
};

// One scan result as captured by its row's click gesture. It owns copies of the strings, so it
// stays valid after the scan's vector is gone.
struct ResultRowData {
  std::string name;
  std::string host;
  Fields fields;
  uint16_t port;
};

void fill_from_scan_result(GtkGestureClick*, int, double, double, gpointer data) {
  auto* row = static_cast<ResultRowData*>(data);
  gtk_editable_set_text(GTK_EDITABLE(row->fields.name_row.get()), row->name.c_str());
  gtk_editable_set_text(GTK_EDITABLE(row->fields.host_row.get()), row->host.c_str());
  gtk_spin_button_set_value(GTK_SPIN_BUTTON(row->fields.port_spin.get()), row->port);
}

GtkWidget* ResultRow(const ScanEntry& entry, const Fields& fields) {
  GtkWidget* title = gtk_label_new(entry.name.c_str());
  gtk_label_set_xalign(GTK_LABEL(title), 0);
  gtk_widget_set_halign(title, GTK_ALIGN_START);
  gtk_widget_add_css_class(title, "heading");
  GtkWidget* detail = gtk_label_new(ScanDetailText(entry).c_str());
  gtk_label_set_xalign(GTK_LABEL(detail), 0);
  gtk_widget_set_halign(detail, GTK_ALIGN_START);
  gtk_widget_add_css_class(detail, "caption");
  gtk_widget_add_css_class(detail, "dim-label");
  GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  gtk_widget_set_hexpand(texts, TRUE);
  gtk_box_append(GTK_BOX(texts), title);
  gtk_box_append(GTK_BOX(texts), detail);

  // ASCII upper-casing for the badge text, so "ipp" shows as "IPP". The badge's style class is
  // chosen from the raw source tag instead.
  std::string source_upper = entry.source;
  for (char& c : source_upper) c = g_ascii_toupper(c);
  GtkWidget* badge = gtk_label_new(source_upper.c_str());
  gtk_widget_add_css_class(badge, "caption-heading");
  gtk_widget_add_css_class(badge, "pill");
  gtk_widget_add_css_class(badge, ScanBadgeClass(entry.source));
  gtk_widget_set_valign(badge, GTK_ALIGN_CENTER);

  GtkWidget* go = gtk_image_new_from_icon_name("go-next-symbolic");
  gtk_image_set_pixel_size(GTK_IMAGE(go), 16);
  gtk_widget_add_css_class(go, "dim-label");

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  gtk_widget_set_margin_top(box, 8);
  gtk_widget_set_margin_bottom(box, 8);
  gtk_widget_set_margin_start(box, 12);
  gtk_widget_set_margin_end(box, 12);
  gtk_box_append(GTK_BOX(box), texts);
  gtk_box_append(GTK_BOX(box), badge);
  gtk_box_append(GTK_BOX(box), go);

  GtkWidget* row = gtk_list_box_row_new();
  gtk_list_box_row_set_selectable(GTK_LIST_BOX_ROW(row), FALSE);
  gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), TRUE);
  gtk_list_box_row_set_child(GTK_LIST_BOX_ROW(row), box);
  // Only rows found through the ipp source get the explanatory tooltip.
  if (entry.source == "ipp") gtk_widget_set_tooltip_text(row, kIppResultTooltip);

  // A primary-button click gesture carries the copied entry and field references as its data. That
  // data is deleted by the closure's destroy notify when the gesture goes away with the row.
  GtkGesture* click = gtk_gesture_click_new();
  gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(click), GDK_BUTTON_PRIMARY);
  g_signal_connect_data(
      click, "pressed", G_CALLBACK(fill_from_scan_result),
      new ResultRowData{entry.name, entry.host, fields, entry.port},
      [](gpointer d, GClosure*) { delete static_cast<ResultRowData*>(d); }, GConnectFlags(0));
  gtk_widget_add_controller(row, GTK_EVENT_CONTROLLER(click));
  return row;
}

// Removes the first child until none is left, so rows from an earlier scan are gone before a new
// one starts.
void ClearList(GtkWidget* list) {
  while (GtkWidget* child = gtk_widget_get_first_child(list)) {
    gtk_list_box_remove(GTK_LIST_BOX(list), child);
  }
}

// Runs on its own thread. It makes one blocking ScanNetworkPrinters call, passing the extra
// subnets as an "as" array, and sends exactly one message on either path. The Sender is taken by
// value, so its destructor closes the channel when this function returns.
void network_scan_worker(std::vector<std::string> extra, GRef<GDBusConnection> connection,
                         ScanChannel::Sender sender) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  for (const std::string& subnet : extra) g_variant_builder_add(&builder, "s", subnet.c_str());
  auto reply = call_agent(connection.get(), "ScanNetworkPrinters",
                          g_variant_new("(as)", &builder), "(a(ssqsss))",
                          fmt::format("ScanNetworkPrinters(extra={:?})", DbgList{extra}));
  // A failed call goes out as the text alternative of the outcome.
  if (!reply) {
    sender.Send(reply.error().Chain());
    return;
  }
  std::vector<ScanEntry> found;
  GVariantIter* iter = nullptr;
  // Each tuple is name, host, port, model, firmware and source, in that order. The &s formats
  // borrow strings from the reply; push_back copies them into the entry.
  g_variant_get(reply->get(), "(a(ssqsss))", &iter);
  const char *name, *host, *model, *firmware, *source;
  guint16 port = 0;
  while (g_variant_iter_loop(iter, "(&s&sq&s&s&s)", &name, &host, &port, &model, &firmware,
                             &source)) {
    found.push_back({name, host, port, model, firmware, source});
  }
  // The iterator that g_variant_get makes for the array belongs to the caller and must be freed
  // here.
  g_variant_iter_free(iter);
  sender.Send(std::move(found));
}

// Shows the scan's outcome; `state` is the Scan button's state.
void receive_network_scan(const ScanButtonState& state, ScanOutcome* outcome) {
  GtkLabel* status = GTK_LABEL(state.status_label.get());
  std::string failure;
  // A null outcome means the channel closed with no message, for example when the worker thread
  // could not start.
  if (outcome == nullptr) {
    failure = "receiving from an empty and closed channel";
  } else if (auto* text = std::get_if<std::string>(outcome)) {
    failure = *text;
  }
  if (outcome == nullptr || !failure.empty()) {
    LogF(Level::kWarn, kModule, "scan_network_printers: {}", failure);
    gtk_label_set_text(status, fmt::format("Scan failed: {}", failure).c_str());
  } else {
    const auto& found = std::get<std::vector<ScanEntry>>(*outcome);
    // Three printers found, for example, give ScanFoundText(3) in the status and three clickable
    // rows below it.
    if (found.empty()) {
      gtk_label_set_text(status, kScanNothingFound);
    } else {
      gtk_label_set_text(status, ScanFoundText(found.size()).c_str());
      for (const ScanEntry& entry : found) {
        gtk_list_box_append(GTK_LIST_BOX(state.result_list.get()), ResultRow(entry, state.fields));
      }
    }
  }
  // Runs once per scan on every path, so the button always comes back and `running` is cleared.
  gtk_widget_set_sensitive(state.scan_button.get(), TRUE);
  *state.running = false;
}

void on_scan_network_clicked(GtkButton*, gpointer data) {
  auto* state = static_cast<ScanButtonState*>(data);
  // Guards against a second scan while one is in flight, alongside the disabled button.
  if (*state->running) return;
  *state->running = true;
  gtk_widget_set_sensitive(state->scan_button.get(), FALSE);
  gtk_label_set_text(GTK_LABEL(state->status_label.get()), "Scanning…");
  ClearList(state->result_list.get());

  std::vector<std::string> extra =
      ScanExtraSubnets(gtk_editable_get_text(GTK_EDITABLE(state->segment_row.get())));

  // The receiver keeps its own copy of what it touches; the one message
  // arrives, or the channel closes without one.
  auto held = std::make_shared<ScanButtonState>(*state);
  // Set by the first value; after that, a later value and the close handler both do nothing, so
  // the outcome is shown exactly once.
  auto got = std::make_shared<bool>(false);
  ScanChannel::Sender sender = ScanChannel::Open(
      [held, got](ScanOutcome& outcome) {
        if (*got) return;
        *got = true;
        receive_network_scan(*held, &outcome);
      },
      [held, got] {
        if (!*got) receive_network_scan(*held, nullptr);
      });
  try {
    // The worker gets its own reference to the agent's bus connection and takes the Sender by
    // move. The dialog's widgets never reach that thread.
    std::thread(network_scan_worker, std::move(extra),
                GRef<GDBusConnection>::Share(state->agent.get()), std::move(sender))
        .detach();
  } catch (const std::system_error& e) {
    // The sender went with the failed start: the dialog shows the failure.
    LogF(Level::kWarn, kModule, "scan worker: start: {}", e.what());
  }
}

// Data of the dialog's response handler, freed with that handler.
struct AddPrinterDialogState {
  Fields fields;
  GRef<TovkPrintersPage> page;
  AgentConnection agent;
  GWeak<GtkWidget> button;  // the page's Add… button
};

void on_add_printer_response(AdwMessageDialog*, const char* response, gpointer data) {
  // Only the Add response acts; Cancel, which is also the close response, just lets the dialog
  // close.
  if (std::string_view(response) != "add") return;
  auto* state = static_cast<AddPrinterDialogState*>(data);
  std::string name = gtk_editable_get_text(GTK_EDITABLE(state->fields.name_row.get()));
  std::string host(
      orvn::TrimSpace(gtk_editable_get_text(GTK_EDITABLE(state->fields.host_row.get()))));
  // SpinValue first commits a typed port; PortToSend turns the double into the 16-bit port that
  // goes on the wire.
  uint16_t port = PortToSend(SpinValue(state->fields.port_spin.get()));
  // Copied out of `state` because the reply handler must not refer to it; it belongs to the
  // dialog's handler.
  GRef<TovkPrintersPage> page = state->page;
  AgentConnection agent = state->agent;
  TovkPageHost* window = find_page_host(GTK_WIDGET(page.get()));
  // An empty host sends nothing; the toast on the page's window is the only feedback.
  if (host.empty()) {
    if (window != nullptr) {
      show_toast(window, "Host is required — pick a discovered printer or enter one.");
    }
    return;
  }
  // The page's Add… button shows as busy for as long as the call runs, if that button still
  // exists.
  if (GRef<GtkWidget> b = state->button.Get()) SetButtonBusy(b.get(), true);
  call_agent_in_worker(
      agent, "AddNetworkPrinter", g_variant_new("(ssq)", name.c_str(), host.c_str(), port), "(s)",
      fmt::format("AddNetworkPrinter({}, {}, {})", name, host, port),
      [name, host, port, weak = GWeak<TovkPrintersPage>(page.get()),
       button = state->button](Result<VariantRef>& reply) {
        if (GRef<GtkWidget> b = button.Get()) SetButtonBusy(b.get(), false);
        GRef<TovkPrintersPage> held = weak.Get();
        TovkPageHost* window = held ? find_page_host(GTK_WIDGET(held.get())) : nullptr;
        if (!reply) {
          LogF(Level::kWarn, kModule, "add_network_printer: {:#}", reply.error());
          if (window != nullptr) {
            show_toast(window, fmt::format("Could not add printer: {:#}", reply.error()));
          }
          return;
        }
        const char* uid = nullptr;
        // The uid is borrowed from the reply and used only for the log line.
        g_variant_get(reply->get(), "(&s)", &uid);
        LogF(Level::kInfo, kModule, "AddNetworkPrinter → {}", uid);
        if (window != nullptr) show_toast(window, AddedPrinterToast(name, host, port));
        // After a successful add, the page reloads its printers if it still exists.
        if (held) refresh_after_printer_change(held.get());
      });
}

GtkWidget* EntryRow(const char* title) {
  GtkWidget* row = adw_entry_row_new();
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), title);
  return row;
}

}  // namespace

// Clicked handler of the page's Add… button; `page_ptr` is the printers page.
void show_add_network_printer_dialog(GtkButton* button, gpointer page_ptr) {
  auto* page = TOVK_PRINTERS_PAGE(page_ptr);
  // The button stays insensitive while the dialog is built and is made sensitive again on both
  // ways out.
  gtk_widget_set_sensitive(GTK_WIDGET(button), FALSE);
  std::optional<AgentConnection> agent = printers_page_agent(page);
  TovkPageHost* window = find_page_host(GTK_WIDGET(page));
  // Without an agent connection or a host window, no dialog opens.
  if (!agent || window == nullptr) {
    gtk_widget_set_sensitive(GTK_WIDGET(button), TRUE);
    return;
  }

  // Discover.
  GtkWidget* discover = adw_preferences_group_new();
  adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(discover), "Discover");
  adw_preferences_group_set_description(
      ADW_PREFERENCES_GROUP(discover),
      "Click Scan to look for Zebra printers on your LAN. For a printer on a different segment, "
      "type any IP from that segment — we'll sweep its /24.");
  GtkWidget* segment_row = EntryRow("Printer IP on another segment (optional)");
  adw_entry_row_set_input_purpose(ADW_ENTRY_ROW(segment_row), GTK_INPUT_PURPOSE_URL);
  adw_preferences_group_add(ADW_PREFERENCES_GROUP(discover), segment_row);

  GtkWidget* scan_button = gtk_button_new_with_label("Scan network");
  gtk_widget_add_css_class(scan_button, "suggested-action");
  gtk_widget_set_halign(scan_button, GTK_ALIGN_END);
  gtk_widget_set_margin_top(scan_button, 4);

  GtkWidget* status = gtk_label_new("Click Scan to look for printers.");
  gtk_label_set_xalign(GTK_LABEL(status), 0);
  gtk_widget_set_halign(status, GTK_ALIGN_START);
  gtk_widget_add_css_class(status, "caption");
  gtk_widget_add_css_class(status, "dim-label");
  gtk_widget_set_margin_top(status, 4);
  gtk_widget_set_margin_start(status, 4);

  GtkWidget* result_list = gtk_list_box_new();
  gtk_list_box_set_selection_mode(GTK_LIST_BOX(result_list), GTK_SELECTION_NONE);
  gtk_widget_add_css_class(result_list, "boxed-list");
  GtkWidget* scrolled = gtk_scrolled_window_new();
  gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(scrolled), 120);
  gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scrolled), 220);
  gtk_scrolled_window_set_max_content_width(GTK_SCROLLED_WINDOW(scrolled), 540);
  gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scrolled), TRUE);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER,
                                 GTK_POLICY_AUTOMATIC);
  gtk_widget_set_hexpand(scrolled, FALSE);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scrolled), result_list);

  GtkWidget* discover_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  for (GtkWidget* w : {discover, scan_button, status, scrolled}) {
    gtk_box_append(GTK_BOX(discover_box), w);
  }

  // Enter manually. The port row stands in for a spin row: a row with a
  // spin button as its suffix.
  GtkWidget* manual = adw_preferences_group_new();
  adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(manual), "Enter manually");
  GtkWidget* name_row = EntryRow("Name");
  gtk_editable_set_text(GTK_EDITABLE(name_row), "Warehouse ZD421");
  GtkWidget* host_row = EntryRow("Host or IP");
  adw_entry_row_set_input_purpose(ADW_ENTRY_ROW(host_row), GTK_INPUT_PURPOSE_URL);
  GtkWidget* port_row = adw_action_row_new();
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(port_row), "Port");
  adw_action_row_set_subtitle(ADW_ACTION_ROW(port_row),
                              "Zebra raw socket. 9100 unless changed in printer setup.");
  // The port defaults to 9100 and ranges from 1 to 65535, in steps of 1 and pages of 100. The spin
  // button shows 0 digits, so only whole ports appear.
  GtkAdjustment* port_adj = gtk_adjustment_new(9100, 1, 65535, 1, 100, 0);
  GtkWidget* port_spin = gtk_spin_button_new(port_adj, 1, 0);
  gtk_spin_button_set_numeric(GTK_SPIN_BUTTON(port_spin), TRUE);
  gtk_widget_set_valign(port_spin, GTK_ALIGN_CENTER);
  adw_action_row_add_suffix(ADW_ACTION_ROW(port_row), port_spin);
  // Activating the row moves focus to the spin button.
  adw_action_row_set_activatable_widget(ADW_ACTION_ROW(port_row), port_spin);
  gtk_accessible_update_property(GTK_ACCESSIBLE(port_spin), GTK_ACCESSIBLE_PROPERTY_LABEL, "Port",
                                 -1);
  for (GtkWidget* row : {name_row, host_row, port_row}) {
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(manual), row);
  }

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_margin_top(box, 12);
  gtk_widget_set_margin_bottom(box, 4);
  gtk_widget_set_size_request(box, 580, -1);
  gtk_widget_set_hexpand(box, FALSE);
  gtk_box_append(GTK_BOX(box), discover_box);
  gtk_box_append(GTK_BOX(box), manual);

  // Enter picks Add as the default response; Escape or closing the dialog gives Cancel.
  GtkWidget* dialog = NewMessageDialog(
      GTK_WINDOW(window), "Add a network printer",
      "Scan the network for Zebra printers, or enter one manually below. Discovered printers "
      "click into the fields so you can rename before adding.",
      box, {{"cancel", "Cancel"}, {"add", "Add", ADW_RESPONSE_SUGGESTED}}, "add", "cancel");

  // Both handler states get the same rows, so a clicked scan result fills exactly the fields that
  // Add reads.
  Fields fields{GRef<GtkWidget>::Share(name_row), GRef<GtkWidget>::Share(host_row),
                GRef<GtkWidget>::Share(port_spin)};
  // The scan state lives until the button's handler is disconnected, which happens when the button
  // is destroyed with the dialog.
  g_signal_connect_data(
      scan_button, "clicked", G_CALLBACK(on_scan_network_clicked),
      new ScanButtonState{std::make_shared<bool>(false), GRef<GtkWidget>::Share(scan_button),
                          GRef<GtkWidget>::Share(status), GRef<GtkWidget>::Share(result_list),
                          GRef<GtkWidget>::Share(segment_row), *agent, fields},
      [](gpointer d, GClosure*) { delete static_cast<ScanButtonState*>(d); }, GConnectFlags(0));
  // The Add… button is held weakly here, so the dialog does not keep it alive.
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(on_add_printer_response),
      new AddPrinterDialogState{fields, GRef<TovkPrintersPage>::Share(page), *agent,
                                GWeak<GtkWidget>(GTK_WIDGET(button))},
      [](gpointer d, GClosure*) { delete static_cast<AddPrinterDialogState*>(d); },
      GConnectFlags(0));
  gtk_window_present(GTK_WINDOW(dialog));
  gtk_widget_set_sensitive(GTK_WIDGET(button), TRUE);
}

}  // namespace orvn::ui
