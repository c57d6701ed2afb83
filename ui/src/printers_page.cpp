#include "ui/src/printers_page.h"

#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ui/src/busy_button.h"
#include "ui/src/dims.h"
#include "ui/src/logging.h"
#include "ui/src/main_channel.h"
#include "ui/src/page_host.h"
#include "ui/src/printer_actions.h"
#include "ui/src/printer_text.h"
#include "ui/src/template_children.h"
#include "ui/src/usb_setup.h"

struct _TovkPrintersPage {
  AdwBin parent_instance;
  GtkWidget* printers_group;
  GtkWidget* empty_group;
  GtkWidget* fix_permissions_button;
  GtkWidget* detect_button;
  GtkWidget* add_network_button;
  GtkWidget* pair_bluetooth_button;
  GtkWidget* refresh_status_button;
  GtkWidget* empty_row;
};

namespace orvn::ui {
namespace {

// What the page keeps per card.
struct PrinterRow {
  PrinterListEntry entry;  // as listed when the card was built
  GRef<GtkWidget> card;
  GRef<GtkWidget> summary;
  GRef<GtkWidget> icon_column;
  GRef<GtkWidget> spinner;
  bool waiting = true;  // the spinner runs until this card's status is shown
};

// One message of the status worker: a printer's values with the printer as
// the agent lists it now, or the worker's failure (then `uid` is empty).
struct PrinterStatusUpdate {
  std::string uid;
  PrinterDims dims;
  std::string failure;
  bool list_failed = false;                // the fresh list could not be read
  std::optional<PrinterListEntry> listed;  // none: no longer listed
};

}  // namespace
}  // namespace orvn::ui

struct TovkPrintersPagePrivate {
  std::vector<orvn::ui::PrinterRow> rows;
  // The empty row's own texts, shown again once the agent answers.
  std::string empty_title;
  std::string empty_subtitle;
  std::optional<orvn::ui::AgentConnection> agent;
  uint64_t generation = 0;
  uint64_t list_requests = 0;  // the printer list shown is the last one asked for
};

G_DEFINE_FINAL_TYPE_WITH_PRIVATE(TovkPrintersPage, tovk_printers_page, ADW_TYPE_BIN)

namespace orvn::ui {
namespace {

constexpr std::string_view kModule = "printers";

constexpr orvn::ui::TemplateChild kChildren[] = {
    ORVN_CHILD(TovkPrintersPage, printers_group, adw_preferences_group_get_type),
    ORVN_CHILD(TovkPrintersPage, empty_group, adw_preferences_group_get_type),
    ORVN_CHILD(TovkPrintersPage, fix_permissions_button, gtk_button_get_type),
    ORVN_CHILD(TovkPrintersPage, detect_button, gtk_button_get_type),
    ORVN_CHILD(TovkPrintersPage, add_network_button, gtk_button_get_type),
    ORVN_CHILD(TovkPrintersPage, pair_bluetooth_button, gtk_button_get_type),
    ORVN_CHILD(TovkPrintersPage, refresh_status_button, gtk_button_get_type),
    ORVN_CHILD(TovkPrintersPage, empty_row, adw_action_row_get_type),
};

using StatusChannel = MainChannel<PrinterStatusUpdate>;

TovkPrintersPagePrivate* Priv(TovkPrintersPage* page) {
  return static_cast<TovkPrintersPagePrivate*>(tovk_printers_page_get_instance_private(page));
}

void ShowList(TovkPrintersPage* page, bool list) {
  gtk_widget_set_visible(page->empty_group, !list);
  gtk_widget_set_visible(page->printers_group, list);
}

// The empty row says why there is no printer to show: none is connected, or
// the agent does not answer (in the Status page's words).
void ShowEmptyReason(TovkPrintersPage* page, bool agent_answers) {
  TovkPrintersPagePrivate* priv = Priv(page);
  auto* row = ADW_PREFERENCES_ROW(page->empty_row);
  adw_preferences_row_set_title(row, agent_answers ? priv->empty_title.c_str()
                                                   : "Agent not running");
  adw_action_row_set_subtitle(ADW_ACTION_ROW(page->empty_row),
                              agent_answers ? priv->empty_subtitle.c_str()
                                            : "Start: systemctl --user start orvn-browser-linux");
}

// Names a card's button for a screen reader: what it does and to which
// printer, e.g. "Calibrate Lab ZD421".
void NameForPrinter(GtkWidget* button, std::string_view what, const std::string& printer) {
  std::string name = fmt::format("{} {}", what, printer);
  gtk_accessible_update_property(GTK_ACCESSIBLE(button), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                 name.c_str(), -1);
}

void ConnectAction(GtkWidget* button, GCallback handler, const CardAction& action) {
  g_signal_connect_data(
      button, "clicked", handler, new CardAction(action),
      [](gpointer d, GClosure*) { delete static_cast<CardAction*>(d); }, GConnectFlags(0));
}

GtkWidget* TextButton(const char* label) {
  GtkWidget* button = gtk_button_new_with_label(label);
  gtk_widget_set_valign(button, GTK_ALIGN_CENTER);
  return button;
}

PrinterRow BuildCard(TovkPrintersPage* page, const PrinterListEntry& entry) {
  const Transport transport = TransportOfUid(entry.uid);

  GtkWidget* printer_icon = gtk_image_new_from_icon_name("printer-symbolic");
  gtk_image_set_pixel_size(GTK_IMAGE(printer_icon), 24);
  gtk_widget_set_valign(printer_icon, GTK_ALIGN_START);
  gtk_widget_set_margin_top(printer_icon, 2);

  GtkWidget* icon_column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_valign(icon_column, GTK_ALIGN_START);
  gtk_box_append(GTK_BOX(icon_column), printer_icon);

  GtkWidget* name = gtk_label_new(entry.name.c_str());
  gtk_widget_set_halign(name, GTK_ALIGN_START);
  gtk_label_set_xalign(GTK_LABEL(name), 0);
  gtk_label_set_wrap(GTK_LABEL(name), TRUE);
  gtk_label_set_wrap_mode(GTK_LABEL(name), PANGO_WRAP_WORD_CHAR);
  gtk_widget_add_css_class(name, "heading");

  GtkWidget* summary = gtk_label_new(format_printer_summary(entry).c_str());
  gtk_widget_set_halign(summary, GTK_ALIGN_START);
  gtk_label_set_xalign(GTK_LABEL(summary), 0);
  gtk_label_set_wrap(GTK_LABEL(summary), TRUE);
  gtk_label_set_wrap_mode(GTK_LABEL(summary), PANGO_WRAP_WORD_CHAR);
  gtk_widget_add_css_class(summary, "dim-label");
  gtk_widget_add_css_class(summary, "caption");

  GtkWidget* spinner = gtk_spinner_new();
  gtk_widget_set_valign(spinner, GTK_ALIGN_CENTER);
  gtk_spinner_start(GTK_SPINNER(spinner));
  gtk_widget_set_visible(spinner, TRUE);

  GtkWidget* text_column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  gtk_widget_set_hexpand(text_column, TRUE);
  gtk_widget_set_valign(text_column, GTK_ALIGN_CENTER);
  gtk_box_append(GTK_BOX(text_column), name);
  gtk_box_append(GTK_BOX(text_column), summary);

  const char* transport_icon = "drive-removable-media-symbolic";
  const char* transport_tip = "USB printer";
  if (transport == Transport::kNetwork) {
    transport_icon = "network-wired-symbolic";
    transport_tip = "Network printer";
  } else if (transport == Transport::kBluetooth) {
    transport_icon = "bluetooth-symbolic";
    transport_tip = "Bluetooth printer";
  }
  GtkWidget* transport_image = gtk_image_new_from_icon_name(transport_icon);
  gtk_image_set_pixel_size(GTK_IMAGE(transport_image), 18);
  gtk_widget_set_valign(transport_image, GTK_ALIGN_START);
  gtk_widget_set_margin_top(transport_image, 4);
  gtk_widget_add_css_class(transport_image, "dim-label");
  gtk_widget_set_tooltip_text(transport_image, transport_tip);

  GtkWidget* header = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  gtk_box_append(GTK_BOX(header), icon_column);
  gtk_box_append(GTK_BOX(header), transport_image);
  gtk_box_append(GTK_BOX(header), text_column);
  gtk_box_append(GTK_BOX(header), spinner);

  const CardAction action{entry.uid, entry.name, GRef<TovkPrintersPage>::Share(page)};
  GtkWidget* calibrate = TextButton("Calibrate");
  ConnectAction(calibrate, G_CALLBACK(on_calibrate_clicked), action);
  GtkWidget* offset = TextButton("Offset…");
  ConnectAction(offset, G_CALLBACK(show_offset_dialog), action);
  GtkWidget* quality = TextButton("Quality…");
  ConnectAction(quality, G_CALLBACK(show_quality_dialog), action);
  GtkWidget* diagnostics = TextButton("Diagnostics");
  ConnectAction(diagnostics, G_CALLBACK(show_diagnostics_dialog), action);
  for (GtkWidget* b : {calibrate, offset, quality, diagnostics}) {
    NameForPrinter(b, gtk_button_get_label(GTK_BUTTON(b)), entry.name);
  }

  GtkWidget* remove = gtk_button_new_from_icon_name("window-close-symbolic");
  gtk_widget_set_valign(remove, GTK_ALIGN_CENTER);
  gtk_widget_add_css_class(remove, "flat");
  if (transport == Transport::kNetwork) {
    gtk_widget_set_tooltip_text(remove, "Remove this network printer");
    // A flat button's icon in the error colour: it shows on the light page
    // (a flat destructive-action button has no style and draws white).
    gtk_widget_add_css_class(remove, "error");
    NameForPrinter(remove, "Remove network printer", entry.name);
    ConnectAction(remove, G_CALLBACK(confirm_remove_printer), action);
  } else {
    const char* remove_tip =
        "USB and Bluetooth printers can't be removed from here — unplug or unpair to disconnect.";
    gtk_widget_set_tooltip_text(remove, remove_tip);
    gtk_widget_set_sensitive(remove, FALSE);
    // An icon button is named by its tooltip for screen readers.
    gtk_accessible_update_property(GTK_ACCESSIBLE(remove), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   remove_tip, -1);
  }

  // The buttons wrap onto further lines when the window is narrow. (A flow
  // box given less than the card's width lays out one button per line, so
  // it fills the width and its lines start at the left.)
  GtkWidget* buttons = gtk_flow_box_new();
  gtk_flow_box_set_selection_mode(GTK_FLOW_BOX(buttons), GTK_SELECTION_NONE);
  gtk_flow_box_set_column_spacing(GTK_FLOW_BOX(buttons), 8);
  gtk_flow_box_set_row_spacing(GTK_FLOW_BOX(buttons), 8);
  gtk_flow_box_set_max_children_per_line(GTK_FLOW_BOX(buttons), 5);
  gtk_widget_set_margin_top(buttons, 4);
  for (GtkWidget* b : {diagnostics, quality, offset, calibrate, remove}) {
    gtk_flow_box_append(GTK_FLOW_BOX(buttons), b);
    // Only the button itself takes the focus, not the cell around it.
    gtk_widget_set_focusable(gtk_widget_get_parent(b), FALSE);
  }

  GtkWidget* card = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  gtk_widget_set_margin_top(card, 12);
  gtk_widget_set_margin_bottom(card, 12);
  gtk_widget_set_margin_start(card, 12);
  gtk_widget_set_margin_end(card, 12);
  gtk_box_append(GTK_BOX(card), header);
  gtk_box_append(GTK_BOX(card), buttons);

  return PrinterRow{entry,
                    GRef<GtkWidget>::Share(card),
                    GRef<GtkWidget>::Share(summary),
                    GRef<GtkWidget>::Share(icon_column),
                    GRef<GtkWidget>::Share(spinner),
                    true};
}

void StopSpinner(PrinterRow& row) {
  gtk_spinner_stop(GTK_SPINNER(row.spinner.get()));
  gtk_widget_set_visible(row.spinner.get(), FALSE);
  row.waiting = false;
}

// Removes every status icon below the printer icon.
void ClearStatusIcon(GtkWidget* column) {
  for (GtkWidget* last; (last = gtk_widget_get_last_child(column)) != nullptr;) {
    if (GTK_IS_IMAGE(last)) {
      const char* icon = gtk_image_get_icon_name(GTK_IMAGE(last));
      if (icon != nullptr && std::string_view(icon) == "printer-symbolic") return;
    }
    gtk_box_remove(GTK_BOX(column), last);
  }
}

void ShowStatus(PrinterRow& row, const PrinterListEntry& entry, const PrinterDims& dims) {
  gtk_label_set_text(GTK_LABEL(row.summary.get()), format_printer_summary(entry, &dims).c_str());
  StopSpinner(row);
  ClearStatusIcon(row.icon_column.get());
  const char* icon = nullptr;
  const char* style = nullptr;
  const char* name = nullptr;
  if (dims.ok.has_value() && !*dims.ok) {
    icon = "dialog-error-symbolic", style = "error", name = "Error";
  } else if (!dims.warnings.empty()) {
    icon = "dialog-warning-symbolic", style = "warning", name = "Warning";
  }
  if (icon == nullptr) return;
  GtkWidget* image = gtk_image_new_from_icon_name(icon);
  gtk_image_set_pixel_size(GTK_IMAGE(image), 14);
  gtk_widget_add_css_class(image, style);
  gtk_accessible_update_property(GTK_ACCESSIBLE(image), GTK_ACCESSIBLE_PROPERTY_LABEL, name, -1);
  gtk_box_append(GTK_BOX(row.icon_column.get()), image);
}

// A card whose status cannot be shown says so instead of spinning on.
void ShowNoStatus(PrinterRow& row, const std::string& why) {
  std::string text = format_printer_summary(row.entry) + "\n" + why;
  gtk_label_set_text(GTK_LABEL(row.summary.get()), text.c_str());
  StopSpinner(row);
}

PrinterRow* FindRow(TovkPrintersPagePrivate* priv, const std::string& uid) {
  for (PrinterRow& row : priv->rows) {
    if (row.entry.uid == uid) return &row;
  }
  return nullptr;
}

void receive_printer_status(TovkPrintersPage* page, uint64_t generation,
                            PrinterStatusUpdate& message) {
  TovkPrintersPagePrivate* priv = Priv(page);
  if (priv->generation != generation) return;  // a newer refresh owns the cards
  if (message.uid.empty()) {
    for (PrinterRow& row : priv->rows) {
      if (row.waiting) ShowNoStatus(row, fmt::format("Status unavailable: {}", message.failure));
    }
    return;
  }
  PrinterRow* row = FindRow(priv, message.uid);
  if (row == nullptr || !priv->agent) return;
  // The summary names the printer as the agent lists it now.
  if (message.list_failed) {
    // The values still came: show them under the name the card was built with.
    ShowStatus(*row, row->entry, message.dims);
  } else if (message.listed) {
    ShowStatus(*row, *message.listed, message.dims);
  } else {
    ShowNoStatus(*row, "No longer listed by the agent");
  }
}

// The worker ended: a card of this refresh still waiting gets no status.
void finish_printer_status(TovkPrintersPage* page, uint64_t generation) {
  TovkPrintersPagePrivate* priv = Priv(page);
  if (priv->generation != generation) return;
  for (PrinterRow& row : priv->rows) {
    if (row.waiting) ShowNoStatus(row, "Status unavailable");
  }
}

void printers_status_worker(std::vector<std::string> uids, StatusChannel::Sender sender) {
  auto conn = open_session_connection();
  if (!conn) {
    ErrorChain e = conn.error().Wrap("connect to session D-Bus");
    LogF(Level::kWarn, kModule, "worker: connect: {:#}", e);
    sender.Send({"", {}, e.Chain()});
    return;
  }
  for (const std::string& uid : uids) {
    PrinterStatusUpdate update{uid, fetch_printer_dims(conn->get(), uid), "", false, {}};
    if (auto printers = list_printers(conn->get())) {
      for (PrinterListEntry& entry : *printers) {
        if (entry.uid == uid) update.listed = std::move(entry);
      }
    } else {
      update.list_failed = true;
    }
    sender.Send(std::move(update));
  }
  // A long session refreshes often: leave no connection behind on the bus.
  g_dbus_connection_close_sync(conn->get(), nullptr, nullptr);
}

// The button stays busy until the new list is shown.
void on_refresh_status_clicked(GtkButton* button, gpointer page) {
  if (!Priv(TOVK_PRINTERS_PAGE(page))->agent) return;
  SetButtonBusy(GTK_WIDGET(button), true);
  refresh_printers_page(TOVK_PRINTERS_PAGE(page));
}

// The cards' buttons hold the page; letting the rows go here breaks that
// cycle when the window is destroyed.
void tovk_printers_page_dispose(GObject* object) {
  Priv(TOVK_PRINTERS_PAGE(object))->rows.clear();
  G_OBJECT_CLASS(tovk_printers_page_parent_class)->dispose(object);
}

void tovk_printers_page_finalize(GObject* object) {
  Priv(TOVK_PRINTERS_PAGE(object))->~TovkPrintersPagePrivate();
  G_OBJECT_CLASS(tovk_printers_page_parent_class)->finalize(object);
}

}  // namespace

void printers_page_set_agent(TovkPrintersPage* page, const AgentConnection& agent) {
  if (!Priv(page)->agent) Priv(page)->agent = agent;
}

std::optional<AgentConnection> printers_page_agent(TovkPrintersPage* page) {
  return Priv(page)->agent;
}

void wire_printers_page(TovkPrintersPage* page) {
  auto release = [](gpointer p, GClosure*) { g_object_unref(p); };
  g_signal_connect_data(page->add_network_button, "clicked",
                        G_CALLBACK(show_add_network_printer_dialog), g_object_ref(page), release,
                        GConnectFlags(0));
  g_signal_connect_data(page->refresh_status_button, "clicked",
                        G_CALLBACK(on_refresh_status_clicked), g_object_ref(page), release,
                        GConnectFlags(0));
}

namespace {

// The printer list of the last refresh asked for is in: the cards are
// rebuilt from it and the status fetch starts.
void show_printer_list(TovkPrintersPage* page, Result<std::vector<PrinterListEntry>>& printers) {
  TovkPrintersPagePrivate* priv = Priv(page);
  SetButtonBusy(page->refresh_status_button, false);
  if (!printers) {
    LogF(Level::kWarn, kModule, "list_printers: {:?}", printers.error());
    ShowEmptyReason(page, false);
    ShowList(page, false);
    return;
  }
  ShowEmptyReason(page, true);
  const uint64_t generation = ++priv->generation;
  for (const PrinterRow& row : priv->rows) {
    adw_preferences_group_remove(ADW_PREFERENCES_GROUP(page->printers_group), row.card.get());
  }
  priv->rows.clear();
  if (printers->empty()) {
    ShowList(page, false);
    return;
  }
  ShowList(page, true);
  std::vector<std::string> uids;
  for (const PrinterListEntry& entry : *printers) {
    uids.push_back(entry.uid);
    PrinterRow row = BuildCard(page, entry);
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(page->printers_group), row.card.get());
    priv->rows.push_back(std::move(row));
  }

  GRef<TovkPrintersPage> hold = GRef<TovkPrintersPage>::Share(page);
  StatusChannel::Sender sender = StatusChannel::Open(
      [hold, generation](PrinterStatusUpdate& m) {
        receive_printer_status(hold.get(), generation, m);
      },
      [hold, generation] { finish_printer_status(hold.get(), generation); });
  try {
    std::thread(printers_status_worker, std::move(uids), std::move(sender)).detach();
  } catch (const std::system_error& e) {
    // The sender went with the failed start and closed the channel: the
    // cards will say that no status is coming.
    LogF(Level::kWarn, kModule, "worker: start: {}", e.what());
  }
}

}  // namespace

void refresh_printers_page(TovkPrintersPage* page) {
  TovkPrintersPagePrivate* priv = Priv(page);
  if (!priv->agent) return;
  const uint64_t request = ++priv->list_requests;
  RunInWorker([conn = priv->agent->shared()] { return list_printers(conn.get()); },
              [weak = GWeak<TovkPrintersPage>(page),
               request](Result<std::vector<PrinterListEntry>>& printers) {
                GRef<TovkPrintersPage> held = weak.Get();
                if (!held || Priv(held.get())->list_requests != request) return;
                show_printer_list(held.get(), printers);
              });
}

void refresh_after_printer_change(TovkPrintersPage* page) {
  if (TovkPageHost* window = find_page_host(GTK_WIDGET(page))) {
    refresh_all_pages(window);
  } else {
    refresh_printers_page(page);
  }
}

}  // namespace orvn::ui

static void tovk_printers_page_class_init(TovkPrintersPageClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = orvn::ui::tovk_printers_page_dispose;
  G_OBJECT_CLASS(klass)->finalize = orvn::ui::tovk_printers_page_finalize;
  orvn::ui::BindTemplate(GTK_WIDGET_CLASS(klass), "/com/orvenna/BrowserAgent/ui/printers_page.ui",
                         orvn::ui::kChildren);
}

static void tovk_printers_page_init(TovkPrintersPage* self) {
  new (tovk_printers_page_get_instance_private(self)) TovkPrintersPagePrivate();
  orvn::ui::InitTemplate(GTK_WIDGET(self), orvn::ui::kChildren);
  auto* priv = static_cast<TovkPrintersPagePrivate*>(tovk_printers_page_get_instance_private(self));
  priv->empty_title = adw_preferences_row_get_title(ADW_PREFERENCES_ROW(self->empty_row));
  priv->empty_subtitle = adw_action_row_get_subtitle(ADW_ACTION_ROW(self->empty_row));
  orvn::ui::connect_usb_setup_buttons(
      GTK_WIDGET(self), self->detect_button, self->fix_permissions_button,
      self->pair_bluetooth_button,
      [](GtkWidget* page) { orvn::ui::refresh_printers_page(TOVK_PRINTERS_PAGE(page)); });
}
