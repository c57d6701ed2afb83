/*
 * Implements the Logs page widget. It fetches log entries on a detached worker thread, gets them
 * back on the main thread through a MainChannel, and updates the list box so that rows which stay
 * are left untouched. wire_logs_page must run before any fetch: it raises a wiring counter that
 * tags each fetch so stale results are dropped, and it starts a 3 s timer that holds the page
 * weakly. Search and copy work on the stored entries as filtered, save on all of them, and save
 * first asks the agent on a worker for its history path.
 */
#include "ui/src/logs_page.h"

#include <fmt/format.h>

#include <ctime>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ui/src/http_get.h"
#include "ui/src/log_timeline.h"
#include "ui/src/logging.h"
#include "ui/src/main_channel.h"
#include "ui/src/page_host.h"
#include "ui/src/save_dialog.h"
#include "ui/src/save_file.h"
#include "ui/src/template_children.h"
#include "ui/src/unbroken_text.h"

// Widget pointers are filled from the UI template through kChildren when the instance is set up.
struct _TovkLogsPage {
  AdwBin parent_instance;
  GtkWidget* search_entry;
  GtkWidget* refresh_button;
  GtkWidget* copy_button;
  GtkWidget* save_button;
  GtkWidget* count_label;
  GtkWidget* list_box;
};

// A C++ object living in GObject's private area: tovk_logs_page_init placement-constructs it and
// finalize calls its destructor, because GObject itself only allocates and frees the memory.
struct TovkLogsPagePrivate {
  std::vector<orvn::ui::LogEntry> entries;  // oldest first
  std::string filter;
  std::optional<std::string> note;
  std::optional<std::string> error;
  // A GLib source id, where 0 means no timer is running.
  guint refresh_timer = 0;
  std::optional<orvn::ui::AgentConnection> agent;
  // True while a fetch is out, which keeps at most one fetch per wiring running at a time.
  bool loading = false;
  // Raised by every wiring (0: not wired yet): a fetch of an older wiring
  // is dropped.
  uint64_t wiring = 0;
  // Set when the page is disposed: a late fetch then touches nothing.
  bool disposed = false;
  // The key of each row of list_box, in list order (newest first).
  std::vector<std::string> row_keys;
};

G_DEFINE_FINAL_TYPE_WITH_PRIVATE(TovkLogsPage, tovk_logs_page, ADW_TYPE_BIN)

namespace orvn::ui {
namespace {

constexpr std::string_view kModule = "logs";
// The self-refresh interval in milliseconds, that is every 3 s.
constexpr guint kRefreshMs = 3000;

// One table used both to bind the template at class init and to fill the fields at instance init.
constexpr orvn::ui::TemplateChild kChildren[] = {
    ORVN_CHILD(TovkLogsPage, search_entry, gtk_search_entry_get_type),
    ORVN_CHILD(TovkLogsPage, refresh_button, gtk_button_get_type),
    ORVN_CHILD(TovkLogsPage, copy_button, gtk_button_get_type),
    ORVN_CHILD(TovkLogsPage, save_button, gtk_button_get_type),
    ORVN_CHILD(TovkLogsPage, count_label, gtk_label_get_type),
    ORVN_CHILD(TovkLogsPage, list_box, gtk_list_box_get_type),
};

TovkLogsPagePrivate* Priv(TovkLogsPage* page) {
  return static_cast<TovkLogsPagePrivate*>(tovk_logs_page_get_instance_private(page));
}

// gtk_label_new copies the text, so temporaries may be passed; each class in the list is added to
// the label.
GtkWidget* Label(const std::string& text, std::initializer_list<const char*> classes) {
  GtkWidget* label = gtk_label_new(text.c_str());
  for (const char* c : classes) gtk_widget_add_css_class(label, c);
  return label;
}

GtkWidget* log_badge(const char* text, const char* style) {
  return Label(text, {"caption-heading", style, "pill"});
}

// A one-line row with time, an AGENT badge and the message, ellipsized at the end but selectable
// so the whole text can still be copied.
GtkWidget* AgentRow(const LogEntry& e) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_widget_set_margin_top(box, 2);
  gtk_widget_set_margin_bottom(box, 2);
  gtk_widget_set_margin_start(box, 36);
  gtk_widget_set_margin_end(box, 14);
  gtk_box_append(GTK_BOX(box), Label(format_log_time(e.time), {"monospace", "dim-label", "caption"}));
  gtk_box_append(GTK_BOX(box), log_badge("AGENT", "success"));
  GtkWidget* message = Label(e.message, {"monospace", "caption"});
  gtk_label_set_xalign(GTK_LABEL(message), 0);
  gtk_widget_set_hexpand(message, TRUE);
  gtk_label_set_selectable(GTK_LABEL(message), TRUE);
  gtk_label_set_ellipsize(GTK_LABEL(message), PANGO_ELLIPSIZE_END);
  gtk_box_append(GTK_BOX(box), message);
  return box;
}

// Builds a collapsed expander. Its header sums up the job (time, ZPL badge, upper-cased source,
// uid, size, an ERR badge on failure, an excerpt), and its body shows origin, error and the full
// ZPL.
GtkWidget* ZplRow(const LogEntry& e) {
  const ZplLogEntry& job = e.entry;
  GtkWidget* header = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_widget_set_hexpand(header, TRUE);
  gtk_box_append(GTK_BOX(header), Label(format_log_time(e.time), {"monospace", "dim-label", "caption"}));
  gtk_box_append(GTK_BOX(header), log_badge("ZPL", "accent"));
  // g_utf8_strup returns a new string, which is freed once the label has copied it.
  char* upper = g_utf8_strup(job.src.c_str(), -1);
  gtk_box_append(GTK_BOX(header), Label(upper, {"monospace", "dim-label", "caption"}));
  g_free(upper);
  GtkWidget* uid = Label(job.uid, {"monospace", "caption"});
  gtk_label_set_ellipsize(GTK_LABEL(uid), PANGO_ELLIPSIZE_MIDDLE);
  gtk_widget_set_tooltip_text(uid, job.uid.c_str());
  gtk_box_append(GTK_BOX(header), uid);
  // The size prints as raw bytes with a B suffix, e.g. 1532 gives "1532B".
  gtk_box_append(GTK_BOX(header), Label(fmt::format("{}B", job.bytes), {"monospace", "dim-label", "caption"}));
  if (!job.error.empty()) gtk_box_append(GTK_BOX(header), log_badge("ERR", "error"));
  GtkWidget* excerpt = Label(ZplExcerpt(job.zpl), {"monospace", "dim-label", "caption"});
  gtk_label_set_xalign(GTK_LABEL(excerpt), 0);
  gtk_widget_set_hexpand(excerpt, TRUE);
  gtk_label_set_ellipsize(GTK_LABEL(excerpt), PANGO_ELLIPSIZE_END);
  gtk_box_append(GTK_BOX(header), excerpt);

  GtkWidget* detail = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  gtk_widget_set_margin_top(detail, 4);
  gtk_widget_set_margin_start(detail, 28);
  gtk_widget_set_margin_end(detail, 6);
  if (!job.origin.empty()) {
    GtkWidget* origin = Label(job.origin, {"caption", "dim-label", "monospace"});
    gtk_label_set_xalign(GTK_LABEL(origin), 0);
    WrapUnbroken(GTK_LABEL(origin));
    gtk_box_append(GTK_BOX(detail), origin);
  }
  if (!job.error.empty()) {
    GtkWidget* error = Label(job.error, {"caption", "error", "monospace"});
    gtk_label_set_xalign(GTK_LABEL(error), 0);
    gtk_label_set_wrap(GTK_LABEL(error), TRUE);
    gtk_label_set_wrap_mode(GTK_LABEL(error), PANGO_WRAP_WORD_CHAR);
    gtk_box_append(GTK_BOX(detail), error);
  }
  GtkWidget* scroller = gtk_scrolled_window_new();
  // The scroller asks for 200 px of height, and scrolls both ways when the ZPL is larger.
  gtk_widget_set_size_request(scroller, -1, 200);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_AUTOMATIC,
                                 GTK_POLICY_AUTOMATIC);
  GtkWidget* zpl = Label(job.zpl, {"monospace", "caption"});
  gtk_label_set_xalign(GTK_LABEL(zpl), 0);
  gtk_label_set_yalign(GTK_LABEL(zpl), 0);
  gtk_label_set_selectable(GTK_LABEL(zpl), TRUE);
  // Wrapping is off so ZPL lines keep their layout; long lines scroll sideways instead.
  gtk_label_set_wrap(GTK_LABEL(zpl), FALSE);
  gtk_widget_set_margin_top(zpl, 4);
  gtk_widget_set_margin_bottom(zpl, 4);
  gtk_widget_set_margin_start(zpl, 4);
  gtk_widget_set_margin_end(zpl, 4);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), zpl);
  gtk_box_append(GTK_BOX(detail), scroller);
  if (job.truncated) {
    GtkWidget* note = Label("Truncated to 16 KB", {"caption", "dim-label"});
    gtk_label_set_xalign(GTK_LABEL(note), 0);
    gtk_box_append(GTK_BOX(detail), note);
  }

  // Created collapsed; because render_logs keeps rows that stay, an expander the user opened stays
  // open across refreshes.
  GtkWidget* expander = gtk_expander_new(nullptr);
  gtk_expander_set_expanded(GTK_EXPANDER(expander), FALSE);
  gtk_widget_set_margin_top(expander, 2);
  gtk_widget_set_margin_bottom(expander, 2);
  gtk_widget_set_margin_start(expander, 8);
  gtk_widget_set_margin_end(expander, 8);
  gtk_expander_set_label_widget(GTK_EXPANDER(expander), header);
  gtk_expander_set_child(GTK_EXPANDER(expander), detail);
  return expander;
}

// Returns pointers into priv->entries, oldest first; they are valid only until receive_logs
// replaces entries.
std::vector<const LogEntry*> Matching(TovkLogsPagePrivate* priv) {
  std::vector<const LogEntry*> out;
  for (const LogEntry& e : priv->entries) {
    if (MatchesLogFilter(e, priv->filter)) out.push_back(&e);
  }
  return out;
}

// Rows are neither selectable nor activatable, so only the expander and selectable labels react to
// clicks; any kind other than kAgent is built as a ZPL row.
GtkWidget* LogRow(const LogEntry& e) {
  GtkWidget* row = gtk_list_box_row_new();
  gtk_list_box_row_set_selectable(GTK_LIST_BOX_ROW(row), FALSE);
  gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), FALSE);
  gtk_list_box_row_set_child(GTK_LIST_BOX_ROW(row),
                             e.kind == LogEntry::Kind::kAgent ? AgentRow(e) : ZplRow(e));
  return row;
}

// Brings the list to the matching entries, newest first. Rows that stay are
// left alone (an opened job stays open, a screen reader keeps its place);
// new ones are put in where they belong.
void render_logs(TovkLogsPage* page) {
  TovkLogsPagePrivate* priv = Priv(page);
  GtkListBox* list = GTK_LIST_BOX(page->list_box);
  // Matching is oldest first; reversing it gives the list's newest-first order, which the keys and
  // insertion indices refer to.
  std::vector<const LogEntry*> shown = Matching(priv);
  std::vector<const LogEntry*> newest_first(shown.rbegin(), shown.rend());
  std::vector<std::string> keys;
  std::map<std::string, int> seen;
  // Equal keys are numbered by how often they have appeared so far, newest first: three entries
  // keyed K give K, K#1, K#2, so every row key is unique.
  for (const LogEntry* e : newest_first) {
    std::string key = LogEntryKey(*e);
    int repeat = seen[key]++;
    keys.push_back(repeat == 0 ? key : fmt::format("{}#{}", key, repeat));
  }
  // When PlanRows gives no plan, every row is removed and each new key is inserted at its own
  // index.
  std::optional<RowPlan> plan = PlanRows(priv->row_keys, keys);
  if (!plan) {
    while (GtkWidget* child = gtk_widget_get_first_child(page->list_box)) {
      gtk_list_box_remove(list, child);
    }
    plan = RowPlan{};
    for (size_t i = 0; i < keys.size(); ++i) plan->inserted.push_back(i);
  }
  // Removed positions are taken from the end, so a removal does not shift the rows before it that
  // are still to go.
  for (auto it = plan->removed.rbegin(); it != plan->removed.rend(); ++it) {
    GtkListBoxRow* row = gtk_list_box_get_row_at_index(list, static_cast<int>(*it));
    if (row != nullptr) gtk_list_box_remove(list, GTK_WIDGET(row));
  }
  // Insertions run in ascending order, so each row lands at its final index i in the new list.
  for (size_t i : plan->inserted) {
    gtk_list_box_insert(list, LogRow(*newest_first[i]), static_cast<int>(i));
  }
  // Kept so the next render can compare the new keys against what is on screen.
  priv->row_keys = std::move(keys);

  std::string count = LogCountLine(priv->entries.size(), shown.size(), !priv->filter.empty(),
                                   priv->note, priv->error);
  gtk_label_set_text(GTK_LABEL(page->count_label), count.c_str());
  // The line may be cut short: the whole of an error or a note is in its
  // tooltip.
  gtk_widget_set_tooltip_text(page->count_label,
                              priv->error || priv->note ? count.c_str() : nullptr);
  // Copy needs at least one row that passes the search, while save uses every entry whatever the
  // search is.
  gtk_widget_set_sensitive(page->copy_button, !shown.empty());
  gtk_widget_set_sensitive(page->save_button, !priv->entries.empty());
}

using LogsChannel = MainChannel<FetchedLogs>;

// Runs on the main thread for each finished fetch.
void receive_logs(TovkLogsPage* page, uint64_t wiring, FetchedLogs& logs) {
  TovkLogsPagePrivate* priv = Priv(page);
  // A result from before the latest wiring, or one arriving after dispose, is dropped; its loading
  // flag was already reset by wire_logs_page.
  if (priv->disposed || priv->wiring != wiring) return;
  priv->loading = false;
  priv->note = std::move(logs.note);
  priv->error = std::move(logs.error);
  priv->entries = std::move(logs.entries);
  render_logs(page);
}

// Runs on the detached thread: the blocking fetch happens here, and Send hands the result to the
// main thread.
void logs_fetch_worker(LogsChannel::Sender sender) { sender.Send(fetch_logs(kAgentHttpBase)); }

// The timer holds the page weakly: it ends with the page, whoever holds it.
gboolean logs_auto_refresh_tick(gpointer data) {
  // Get yields a strong reference or null; returning G_SOURCE_REMOVE ends the source, whose
  // destroy notify deletes the weak holder.
  GRef<TovkLogsPage> page = static_cast<GWeak<TovkLogsPage>*>(data)->Get();
  if (!page) return G_SOURCE_REMOVE;
  refresh_logs_page(page.get());
  return G_SOURCE_CONTINUE;
}

// A search only re-filters the entries already stored; it starts no fetch.
void on_log_search_changed(GtkSearchEntry* entry, gpointer data) {
  auto* page = TOVK_LOGS_PAGE(data);
  Priv(page)->filter = NormalizeLogFilter(gtk_editable_get_text(GTK_EDITABLE(entry)));
  render_logs(page);
}

void on_logs_refresh_clicked(GtkButton*, gpointer page) { refresh_logs_page(TOVK_LOGS_PAGE(page)); }

// Copies only what the search shows, in oldest-first order; with nothing to copy it does nothing
// and shows no toast.
void copy_visible_log(GtkButton*, gpointer data) {
  auto* page = TOVK_LOGS_PAGE(data);
  std::string text = JoinLogLines(Matching(Priv(page)));
  if (text.empty()) return;
  gdk_clipboard_set_text(gtk_widget_get_clipboard(GTK_WIDGET(page)), text.c_str());
  show_toast_for(GTK_WIDGET(page), "Log copied to clipboard");
}

// Failure is both logged and shown as a toast with the same error text; on success the toast gives
// the entry count.
void save_merged_log_file(TovkLogsPage* page, const std::string& path, const std::string& text,
                          size_t count, const std::string& history) {
  auto saved = SaveUserFile(path, text, history);
  if (!saved) {
    LogF(Level::kError, kModule, "save merged log: {}", saved.error());
    show_toast_for(GTK_WIDGET(page), fmt::format("Couldn't save log: {}", saved.error()));
    return;
  }
  show_toast_for(GTK_WIDGET(page), fmt::format("Saved {} entries", count));
}

// The history file is never a destination (the agent appends to it): the
// agent is asked for its path on a worker before the file is written.
void write_merged_log(TovkLogsPage* page, const SaveChoice& choice, const std::string& text,
                      size_t count) {
  if (!choice.accepted || !choice.path) return;
  auto& agent = Priv(page)->agent;
  if (!agent) {
    save_merged_log_file(page, *choice.path, text, count, "");
    return;
  }
  // The connection is shared into the worker, and the page is captured weakly, so closing the page
  // during the query writes no file.
  RunInWorker([conn = agent->shared()] { return get_zpl_log_path(conn.get()); },
              [weak = GWeak<TovkLogsPage>(page), path = *choice.path, text,
               count](Result<std::string>& history) {
                if (GRef<TovkLogsPage> held = weak.Get()) {
                  // A failed path query is passed as "", the same as having no agent.
                  save_merged_log_file(held.get(), path, text, count, history ? *history : "");
                }
              });
}

// Saves every stored entry, not just the ones the search shows, under a local-time name such as
// orvn-merged-log-20260102-030405.txt.
void save_merged_log(GtkButton*, gpointer data) {
  auto* page = TOVK_LOGS_PAGE(data);
  TovkLogsPagePrivate* priv = Priv(page);
  std::vector<const LogEntry*> all;
  for (const LogEntry& e : priv->entries) all.push_back(&e);
  std::string text = JoinLogLines(all);
  if (text.empty()) return;
  time_t now = time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  // The strong reference keeps the page alive while the dialog is open; the text is captured now,
  // so refreshes during the dialog do not change what gets saved.
  GRef<TovkLogsPage> ref = GRef<TovkLogsPage>::Share(page);
  size_t count = all.size();
  ChooseSaveFile(GTK_WIDGET(page), "Save merged log", fmt::format("orvn-merged-log-{}.txt", stamp),
                 [ref, text = std::move(text), count](const SaveChoice& choice) {
                   write_merged_log(ref.get(), choice, text, count);
                 });
}

void tovk_logs_page_dispose(GObject* object) {
  TovkLogsPagePrivate* priv = Priv(TOVK_LOGS_PAGE(object));
  // Dispose may run more than once; exchange makes sure the timer is removed only once.
  if (guint timer = std::exchange(priv->refresh_timer, 0)) g_source_remove(timer);
  // Later fetch results and channel callbacks check this flag and leave the page alone.
  priv->disposed = true;
  G_OBJECT_CLASS(tovk_logs_page_parent_class)->dispose(object);
}

void tovk_logs_page_finalize(GObject* object) {
  // Runs the private object's destructor; GObject frees the memory itself afterwards.
  Priv(TOVK_LOGS_PAGE(object))->~TovkLogsPagePrivate();
  G_OBJECT_CLASS(tovk_logs_page_parent_class)->finalize(object);
}

}  // namespace

// Each handler holds its own page reference, and release drops it when the handler is
// disconnected.
void wire_logs_page(TovkLogsPage* page, const AgentConnection& agent) {
  TovkLogsPagePrivate* priv = Priv(page);
  if (!priv->agent) priv->agent = agent;
  auto release = [](gpointer p, GClosure*) { g_object_unref(p); };
  g_signal_connect_data(page->search_entry, "search-changed", G_CALLBACK(on_log_search_changed),
                        g_object_ref(page), release, GConnectFlags(0));
  g_signal_connect_data(page->refresh_button, "clicked", G_CALLBACK(on_logs_refresh_clicked),
                        g_object_ref(page), release, GConnectFlags(0));
  g_signal_connect_data(page->copy_button, "clicked", G_CALLBACK(copy_visible_log),
                        g_object_ref(page), release, GConnectFlags(0));
  g_signal_connect_data(page->save_button, "clicked", G_CALLBACK(save_merged_log),
                        g_object_ref(page), release, GConnectFlags(0));
  // Raising wiring also clears loading, so a fetch still out from the old wiring cannot block the
  // new one.
  ++priv->wiring;  // results of an older wiring are dropped
  priv->loading = false;
  // Only one timer per page; a second wiring reuses the one already running.
  if (priv->refresh_timer == 0) {
    using WeakPage = GWeak<TovkLogsPage>;
    priv->refresh_timer =
        g_timeout_add_full(G_PRIORITY_DEFAULT, kRefreshMs, logs_auto_refresh_tick,
                           std::make_unique<WeakPage>(page).release(),
                           [](gpointer d) { delete static_cast<WeakPage*>(d); });
  }
  refresh_logs_page(page);
}

void refresh_logs_page(TovkLogsPage* page) {
  TovkLogsPagePrivate* priv = Priv(page);
  if (priv->loading || priv->wiring == 0 || priv->disposed) return;
  priv->loading = true;
  // The strong reference lives in both channel callbacks, keeping the page alive until the result
  // is delivered or the channel closes.
  GRef<TovkLogsPage> hold = GRef<TovkLogsPage>::Share(page);
  const uint64_t wiring = priv->wiring;
  // Shared by both callbacks, so the close callback can tell whether a result already arrived.
  auto delivered = std::make_shared<bool>(false);
  LogsChannel::Sender sender = LogsChannel::Open(
      [hold, wiring, delivered](FetchedLogs& logs) {
        *delivered = true;
        receive_logs(hold.get(), wiring, logs);
      },
      [hold, wiring, delivered] {
        // A worker that ended without a result leaves the next tick free to
        // try again.
        TovkLogsPagePrivate* p = Priv(hold.get());
        // loading is cleared only for the same wiring on a page that is still alive, so an old
        // channel cannot clear a newer fetch's flag.
        if (!*delivered && !p->disposed && p->wiring == wiring) p->loading = false;
      });
  try {
    // The std::thread constructor throws std::system_error when no thread can be started.
    std::thread(logs_fetch_worker, std::move(sender)).detach();
  } catch (const std::system_error& e) {
    // No worker: the page stays usable and the next tick tries again.
    priv->loading = false;
    priv->error = fmt::format("start log fetch: {}", ErrorChain::Os(e.code().value()));
    render_logs(page);
  }
}

}  // namespace orvn::ui

// Dispose and finalize are hooked here so the timer and the private C++ object are cleaned up.
static void tovk_logs_page_class_init(TovkLogsPageClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = orvn::ui::tovk_logs_page_dispose;
  G_OBJECT_CLASS(klass)->finalize = orvn::ui::tovk_logs_page_finalize;
  orvn::ui::BindTemplate(GTK_WIDGET_CLASS(klass), "/com/orvenna/BrowserAgent/ui/logs_page.ui",
                         orvn::ui::kChildren);
}

static void tovk_logs_page_init(TovkLogsPage* self) {
  // The private object must be constructed before InitTemplate, which may already reach the page's
  // state.
  new (tovk_logs_page_get_instance_private(self)) TovkLogsPagePrivate();
  orvn::ui::InitTemplate(GTK_WIDGET(self), orvn::ui::kChildren);
}
