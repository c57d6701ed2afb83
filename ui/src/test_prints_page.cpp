/*
 * Runs the Test prints page. It lists the agent's printers as rows with check buttons that act as
 * radio buttons, measures each printer on a detached thread over that thread's own bus connection,
 * and builds demo rows once from the agent's HTTP catalogue. A Send button fetches a demo's ZPL
 * and prints it on the selected printer. After each rebuild, printers and printer_rows are in the
 * same order, selected indexes into printers, and dims is keyed by uid. Two counters drop stale
 * work: list_requests drops old list replies, and refresh_counter drops probe results that belong
 * to an earlier list.
 */
#include "ui/src/test_prints_page.h"

#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "ui/src/busy_button.h"
#include "ui/src/demo_list.h"
#include "ui/src/dims.h"
#include "ui/src/http_get.h"
#include "ui/src/logging.h"
#include "ui/src/main_channel.h"
#include "ui/src/page_host.h"
#include "ui/src/template_children.h"
#include "ui/src/test_prints_text.h"

struct _TovkTestPrintsPage {
  AdwBin parent_instance;
  GtkWidget* printers_group;
  GtkWidget* dpi_row;
  GtkWidget* demos_group;
};

namespace {

// uid links the row to its printer entry and to the probe results sent for it.
struct PrinterRow {
  std::string uid;
  GtkWidget* row;
  GtkWidget* check;
  GtkWidget* spinner;
};

}  // namespace

struct TovkTestPrintsPagePrivate {
  std::optional<orvn::ui::AgentConnection> agent;
  std::vector<orvn::ui::PrinterListEntry> printers;
  std::vector<PrinterRow> printer_rows;
  std::vector<GtkWidget*> demo_rows;
  GtkWidget* placeholder = nullptr;
  std::map<std::string, orvn::ui::PrinterDims> dims;
  // Bumped on every rebuild. Each probe worker's messages carry the value current when that worker
  // started.
  uint64_t refresh_counter = 0;
  uint64_t list_requests = 0;  // the rows show the list of the last refresh asked for
  // Index into printers, or empty. Every reader checks it against printers.size() before use.
  std::optional<size_t> selected;
  // Set as soon as the catalogue load starts, so a second wire_test_prints_page does not load it
  // again.
  bool demos_built = false;
};

G_DEFINE_FINAL_TYPE_WITH_PRIVATE(TovkTestPrintsPage, tovk_test_prints_page, ADW_TYPE_BIN)

namespace orvn::ui {
namespace {

constexpr std::string_view kModule = "test_prints";

constexpr TemplateChild kChildren[] = {
    ORVN_CHILD(TovkTestPrintsPage, printers_group, adw_preferences_group_get_type),
    ORVN_CHILD(TovkTestPrintsPage, dpi_row, adw_combo_row_get_type),
    ORVN_CHILD(TovkTestPrintsPage, demos_group, adw_preferences_group_get_type),
};

TovkTestPrintsPagePrivate* Priv(TovkTestPrintsPage* page) {
  return static_cast<TovkTestPrintsPagePrivate*>(tovk_test_prints_page_get_instance_private(page));
}

void tovk_test_prints_page_finalize(GObject* object) {
  Priv(TOVK_TEST_PRINTS_PAGE(object))->~TovkTestPrintsPagePrivate();
  G_OBJECT_CLASS(tovk_test_prints_page_parent_class)->finalize(object);
}

// A row whose texts come from data, so they show as typed.
GtkWidget* NewRow(std::string_view title, std::string_view subtitle) {
  GtkWidget* row = adw_action_row_new();
  adw_preferences_row_set_use_markup(ADW_PREFERENCES_ROW(row), FALSE);
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), std::string(title).c_str());
  adw_action_row_set_subtitle(ADW_ACTION_ROW(row), std::string(subtitle).c_str());
  return row;
}

void AddIcon(GtkWidget* row, const char* icon) {
  GtkWidget* image = gtk_image_new_from_icon_name(icon);
  gtk_image_set_pixel_size(GTK_IMAGE(image), 20);
  adw_action_row_add_prefix(ADW_ACTION_ROW(row), image);
}

// Returns 0 when no printer is selected, the index is out of range, or no probe result has arrived
// yet for that uid.
uint32_t DetectedDpi(TovkTestPrintsPage* page) {
  auto* p = Priv(page);
  if (!p->selected || *p->selected >= p->printers.size()) return 0;
  auto it = p->dims.find(p->printers[*p->selected].uid);
  return it == p->dims.end() ? 0 : it->second.dpi;
}

// Called on a combo change, a selection change, a rebuild, and the arrival of the selected
// printer's probe result.
void UpdateResolutionSubtitle(TovkTestPrintsPage* page) {
  auto* p = Priv(page);
  bool printer_selected = p->selected && *p->selected < p->printers.size();
  std::string text = resolution_subtitle(adw_combo_row_get_selected(ADW_COMBO_ROW(page->dpi_row)),
                                         DetectedDpi(page), printer_selected);
  adw_action_row_set_subtitle(ADW_ACTION_ROW(page->dpi_row), text.c_str());
}

void OnDpiSelected(GObject*, GParamSpec*, gpointer page) {
  UpdateResolutionSubtitle(TOVK_TEST_PRINTS_PAGE(page));
}

// ---- printer rows and probes ----

struct CheckClosure {
  GRef<TovkTestPrintsPage> page;
  size_t index;
};

void SelectTestPrinter(GtkCheckButton* check, gpointer data) {
  auto* c = static_cast<CheckClosure*>(data);
  // "toggled" also fires when a button is deactivated; only the button becoming active updates the
  // selection.
  if (!gtk_check_button_get_active(check)) return;
  Priv(c->page.get())->selected = c->index;
  UpdateResolutionSubtitle(c->page.get());
}

// One printer's values from the probe worker.
struct DimsMessage {
  std::string uid;
  PrinterDims dims;
};
using DimsChannel = MainChannel<DimsMessage>;

// Drops results for an outdated list: a message carrying token 3 that arrives after a rebuild has
// made the counter 4 is ignored.
void ReceiveTestPrintDims(TovkTestPrintsPage* page, uint64_t token, DimsMessage& msg) {
  auto* p = Priv(page);
  if (p->refresh_counter != token) return;
  // The dims are stored before the row lookup, so DetectedDpi can use them even if no row matches.
  // With duplicate uids, the last match wins.
  PrinterDims& dims = p->dims[msg.uid] = std::move(msg.dims);
  const PrinterRow* row = nullptr;
  for (const auto& r : p->printer_rows) {
    if (r.uid == msg.uid) row = &r;
  }
  const PrinterListEntry* entry = nullptr;
  for (const auto& e : p->printers) {
    if (e.uid == msg.uid) entry = &e;
  }
  if (row != nullptr && entry != nullptr) {
    adw_action_row_set_subtitle(ADW_ACTION_ROW(row->row),
                                format_printer_summary(*entry, &dims).c_str());
    gtk_spinner_stop(GTK_SPINNER(row->spinner));
    gtk_widget_set_visible(row->spinner, FALSE);
  }
  if (p->selected && *p->selected < p->printers.size() &&
      p->printers[*p->selected].uid == msg.uid) {
    UpdateResolutionSubtitle(page);
  }
}

// The worker: its own bus connection, one printer after the other. It
// touches nothing of the page.
void TestPrintsDimsWorker(std::vector<std::string> uids, DimsChannel::Sender sender) {
  auto conn = open_session_connection();
  if (!conn) {
    LogF(Level::kWarn, kModule, "test_prints worker: connect: {:#}",
         conn.error().Wrap("connect to session D-Bus"));
    return;
  }
  for (auto& uid : uids) {
    PrinterDims dims = fetch_printer_dims(conn->get(), uid);
    // Sends one message per printer, in list order; the uid is moved out of the worker's own copy
    // of the list.
    sender.Send({std::move(uid), std::move(dims)});
  }
  g_dbus_connection_close_sync(conn->get(), nullptr, nullptr);
}

// Removes every printer row and the placeholder from the group and forgets them, leaving the group
// empty for a rebuild.
void ClearPrinterRows(TovkTestPrintsPage* page) {
  auto* p = Priv(page);
  for (auto& r : p->printer_rows) {
    adw_preferences_group_remove(ADW_PREFERENCES_GROUP(page->printers_group), r.row);
  }
  p->printer_rows.clear();
  if (p->placeholder != nullptr) {
    adw_preferences_group_remove(ADW_PREFERENCES_GROUP(page->printers_group), p->placeholder);
    p->placeholder = nullptr;
  }
}

// ---- demo rows and sending ----

struct SendClosure {
  // Each Send button owns one of these, with a copy of the demo and a strong page ref.
  Demo demo;
  GRef<TovkTestPrintsPage> page;
};

// The demo's ZPL from the agent's HTTP route, then PrintZpl: on a worker.
Result<Done> FetchAndPrint(GDBusConnection* conn, const std::string& uid, const Demo& demo,
                           uint32_t dpi) {
  auto zpl = fetch_zpl(kAgentHttpBase, demo.id, dpi);
  if (!zpl) {
    LogF(Level::kWarn, kModule, "demos::fetch_zpl({}, {}): {:?}", demo.id, dpi, zpl.error());
    return ErrorChain(fmt::format("Could not load demo: {}", zpl.error()));
  }
  GBytes* bytes = g_bytes_new(zpl->data(), zpl->size());
  // The variant takes its own reference to bytes, so the unref below leaves the variant as the
  // owner; the floating variant is then consumed by the "(s@ay)" tuple.
  GVariant* data = g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes, TRUE);
  g_bytes_unref(bytes);
  auto reply = call_agent(conn, "PrintZpl", g_variant_new("(s@ay)", uid.c_str(), data), "()",
                          fmt::format("PrintZpl({}, {} bytes)", uid, zpl->size()));
  if (reply) return Done{};
  std::string chain = reply.error().Chain();
  LogF(Level::kWarn, kModule, "print_zpl({}, {}): {}", uid, demo.id, chain);
  return ErrorChain(send_failure_toast(chain));
}

// Needs an agent and a valid selection. The uid and dpi are read on the main thread, so the worker
// reads no page state.
void SendDemo(TovkTestPrintsPage* page, GtkWidget* button, const Demo& demo) {
  auto* p = Priv(page);
  if (!p->agent) return;
  if (!p->selected || *p->selected >= p->printers.size()) {
    show_toast_for(GTK_WIDGET(page), "Pick a printer first.");
    return;
  }
  std::string uid = p->printers[*p->selected].uid;
  uint32_t dpi = send_dpi(adw_combo_row_get_selected(ADW_COMBO_ROW(page->dpi_row)),
                          DetectedDpi(page));
  SetButtonBusy(button, true);
  // The outcome comes back as the toast to show: the sent text, or the
  // failure's.
  RunInWorker(
      [conn = p->agent->shared(), uid, demo, dpi]() -> Result<Done> {
        return FetchAndPrint(conn.get(), uid, demo, dpi);
      },
      [weak = GWeak<TovkTestPrintsPage>(page), button = GWeak<GtkWidget>(button), title = demo.title,
       dpi](Result<Done>& outcome) {
        // The button is held weakly and reset before the page check, because it may outlive the
        // page or go first.
        if (GRef<GtkWidget> b = button.Get()) SetButtonBusy(b.get(), false);
        GRef<TovkTestPrintsPage> held = weak.Get();
        if (!held) return;
        show_toast_for(GTK_WIDGET(held.get()),
                       outcome ? fmt::format("Sent \u201c{}\u201d at {} dpi", title, dpi)
                               : outcome.error().top());
      });
}

void SendDemoLabel(GtkButton* button, gpointer data) {
  auto* c = static_cast<SendClosure*>(data);
  SendDemo(c->page.get(), GTK_WIDGET(button), c->demo);
}

template <class T>
void DeleteClosure(gpointer data, GClosure*) {
  delete static_cast<T*>(data);
}

// A failed catalogue gives one explanatory row; otherwise each demo gets a row with a Send button.
void ShowDemoRows(TovkTestPrintsPage* page, Result<std::vector<Demo>>& demos) {
  auto* p = Priv(page);
  auto* group = ADW_PREFERENCES_GROUP(page->demos_group);
  if (!demos) {
    LogF(Level::kWarn, kModule, "demos::fetch_all: {:?}", demos.error());
    GtkWidget* row = NewRow("Demos unavailable",
                            "Agent isn't reachable at http://127.0.0.1:9100/__demos. Open "
                            "Settings \u2192 Status \u2192 Restart agent.");
    adw_preferences_group_add(group, row);
    p->demo_rows.push_back(row);
    return;
  }
  for (const Demo& demo : *demos) {
    GtkWidget* row = NewRow(demo.title, demo_row_subtitle(demo.labelSize, demo.description));
    AddIcon(row, "document-print-symbolic");
    GtkWidget* send = gtk_button_new_with_label("Send");
    gtk_widget_set_valign(send, GTK_ALIGN_CENTER);
    gtk_widget_add_css_class(send, "suggested-action");
    adw_action_row_add_suffix(ADW_ACTION_ROW(row), send);
    // Activating the row clicks Send.
    adw_action_row_set_activatable_widget(ADW_ACTION_ROW(row), send);
    g_signal_connect_data(send, "clicked", G_CALLBACK(SendDemoLabel),
                          new SendClosure{demo, GRef<TovkTestPrintsPage>::Share(page)},
                          DeleteClosure<SendClosure>, GConnectFlags(0));
    adw_preferences_group_add(group, row);
    p->demo_rows.push_back(row);
  }
}

// The catalogue is read once, on a worker; the rows follow when it is in.
void BuildDemoRows(TovkTestPrintsPage* page) {
  Priv(page)->demos_built = true;
  RunInWorker([] { return fetch_all(kAgentHttpBase); },
              [weak = GWeak<TovkTestPrintsPage>(page)](Result<std::vector<Demo>>& demos) {
                if (GRef<TovkTestPrintsPage> held = weak.Get()) ShowDemoRows(held.get(), demos);
              });
}

// Declared here because refresh_test_prints_page, defined before it, uses it.
void ShowTestPrinters(TovkTestPrintsPage* page, Result<std::vector<PrinterListEntry>>& listed);

}  // namespace
}  // namespace orvn::ui

static void tovk_test_prints_page_class_init(TovkTestPrintsPageClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = orvn::ui::tovk_test_prints_page_finalize;
  orvn::ui::BindTemplate(GTK_WIDGET_CLASS(klass),
                         "/com/orvenna/BrowserAgent/ui/test_prints_page.ui", orvn::ui::kChildren);
}

static void tovk_test_prints_page_init(TovkTestPrintsPage* self) {
  // Placement new into the raw private area; finalize runs the matching destructor.
  new (tovk_test_prints_page_get_instance_private(self)) TovkTestPrintsPagePrivate();
  orvn::ui::InitTemplate(GTK_WIDGET(self), orvn::ui::kChildren);
}

namespace orvn::ui {

// Later calls are ignored once an agent is stored.
void test_prints_page_set_agent(TovkTestPrintsPage* page, const AgentConnection& agent) {
  auto* p = Priv(page);
  if (!p->agent) p->agent = agent;
}

// Order: store the agent, clear the selection, watch the DPI combo, start the catalogue once, then
// request the printer list.
void wire_test_prints_page(TovkTestPrintsPage* page, const AgentConnection& agent) {
  test_prints_page_set_agent(page, agent);
  Priv(page)->selected.reset();
  g_signal_connect_data(page->dpi_row, "notify::selected", G_CALLBACK(OnDpiSelected),
                        g_object_ref(page), [](gpointer d, GClosure*) { g_object_unref(d); },
                        GConnectFlags(0));
  if (!Priv(page)->demos_built) BuildDemoRows(page);
  refresh_test_prints_page(page);
}

void refresh_test_prints_page(TovkTestPrintsPage* page) {
  auto* p = Priv(page);
  if (!p->agent) return;
  // For example, if lists 1 and 2 are in flight, the counter is 2, so list 1 is dropped when it
  // arrives.
  const uint64_t request = ++p->list_requests;
  RunInWorker([conn = p->agent->shared()] { return list_printers(conn.get()); },
              [weak = GWeak<TovkTestPrintsPage>(page),
               request](Result<std::vector<PrinterListEntry>>& listed) {
                GRef<TovkTestPrintsPage> held = weak.Get();
                if (!held || Priv(held.get())->list_requests != request) return;
                ShowTestPrinters(held.get(), listed);
              });
}

namespace {

// The printer list of the last refresh asked for is in: the rows are
// rebuilt from it and the probe worker starts.
void ShowTestPrinters(TovkTestPrintsPage* page, Result<std::vector<PrinterListEntry>>& listed) {
  // A failed listing is logged and then handled like an empty one, which shows the placeholder.
  auto* p = Priv(page);
  std::vector<PrinterListEntry> printers;
  if (listed) {
    printers = std::move(*listed);
  } else {
    LogF(Level::kWarn, kModule, "test_prints list_printers: {:?}", listed.error());
  }
  // Bumped even for an empty list, so late probe results for the old rows are dropped.
  uint64_t token = ++p->refresh_counter;
  std::optional<std::string> remembered;
  // The selected uid is read before printers is replaced, so the selection follows the printer: if
  // "B" was at index 1 and the new list is [C, B], selection becomes 1; if B is gone, it falls
  // back to 0.
  if (p->selected && *p->selected < p->printers.size()) remembered = p->printers[*p->selected].uid;
  ClearPrinterRows(page);
  p->dims.clear();
  auto* group = ADW_PREFERENCES_GROUP(page->printers_group);

  if (printers.empty()) {
    GtkWidget* row = NewRow("No printers connected",
                            "Plug a Zebra USB printer in, or register a network printer via the "
                            "CLI.");
    AddIcon(row, "printer-symbolic");
    adw_preferences_group_add(group, row);
    p->placeholder = row;
    p->printers.clear();
    p->selected.reset();
    UpdateResolutionSubtitle(page);
    return;
  }

  std::vector<PrinterRow> rows;
  GtkWidget* leader = nullptr;
  for (size_t i = 0; i < printers.size(); ++i) {
    GtkWidget* row = NewRow(printers[i].name, format_printer_summary(printers[i]));
    AddIcon(row, "printer-symbolic");
    GtkWidget* spinner = gtk_spinner_new();
    gtk_widget_set_valign(spinner, GTK_ALIGN_CENTER);
    gtk_spinner_start(GTK_SPINNER(spinner));
    GtkWidget* check = gtk_check_button_new();
    gtk_widget_set_valign(check, GTK_ALIGN_CENTER);
    // The first check button leads the group and the others join it, so only one can be active at
    // a time.
    if (leader == nullptr) {
      leader = check;
    } else {
      gtk_check_button_set_group(GTK_CHECK_BUTTON(check), GTK_CHECK_BUTTON(leader));
    }
    adw_action_row_add_suffix(ADW_ACTION_ROW(row), spinner);
    adw_action_row_add_suffix(ADW_ACTION_ROW(row), check);
    adw_action_row_set_activatable_widget(ADW_ACTION_ROW(row), check);
    // i matches the printer's position in p->printers after the move below.
    g_signal_connect_data(check, "toggled", G_CALLBACK(SelectTestPrinter),
                          new CheckClosure{GRef<TovkTestPrintsPage>::Share(page), i},
                          DeleteClosure<CheckClosure>, GConnectFlags(0));
    adw_preferences_group_add(group, row);
    rows.push_back({printers[i].uid, row, check, spinner});
  }

  size_t selection = 0;
  for (size_t i = 0; remembered && i < printers.size(); ++i) {
    if (printers[i].uid == *remembered) selection = i;
  }
  std::vector<std::string> uids;
  // The worker gets its own copy of the uids, because printers is moved into the page next.
  for (const auto& e : printers) uids.push_back(e.uid);
  p->printers = std::move(printers);
  p->printer_rows = std::move(rows);
  // Activating a button of a group whose other buttons are all inactive
  // does not fire "toggled" when it is already active; select explicitly.
  gtk_check_button_set_active(GTK_CHECK_BUTTON(p->printer_rows[selection].check), TRUE);
  p->selected = selection;
  UpdateResolutionSubtitle(page);

  // Results are delivered on the main thread. The callback holds the page weakly and carries this
  // rebuild's token.
  DimsChannel::Sender sender = DimsChannel::Open(
      [weak = GWeak<TovkTestPrintsPage>(page), token](DimsMessage& m) {
        if (GRef<TovkTestPrintsPage> held = weak.Get()) ReceiveTestPrintDims(held.get(), token, m);
      },
      [] {});
  try {
    std::thread(TestPrintsDimsWorker, std::move(uids), std::move(sender)).detach();
  } catch (const std::system_error& e) {
    // No thread: the rows keep their plain summaries until the next refresh.
    LogF(Level::kWarn, kModule, "test_prints worker: start: {}", e.what());
  }
}

}  // namespace

}  // namespace orvn::ui
