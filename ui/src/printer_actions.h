// The actions on one printer card and the network printers dialog: the
// handlers the Printers page connects to its buttons. The calls to the
// agent run on worker threads while the clicked button shows a spinner;
// outcomes are shown as toasts on the main window.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <optional>
#include <string>

#include "ui/src/agent_client.h"
#include "ui/src/busy_button.h"
#include "ui/src/gobject_ptr.h"
#include "ui/src/page_host.h"
#include "ui/src/printers_page.h"

namespace orvn::ui {

// What a card's button handler holds, copied when the card is built.
struct CardAction {
  std::string uid;
  std::string name;
  GRef<TovkPrintersPage> page;
};

// Where the answer to a card's call goes: the page and the button that
// shows the spinner meanwhile, both held weakly.
struct CardCall {
  GWeak<TovkPrintersPage> page;
  GWeak<GtkWidget> button;

  // The call of `action`'s card whose spinner shows on `button`.
  static CardCall For(GtkButton* button, const CardAction& action) {
    return {GWeak<TovkPrintersPage>(action.page.get()), GWeak<GtkWidget>(GTK_WIDGET(button))};
  }

  // Marks the button busy while the call runs.
  void Start() const {
    if (GRef<GtkWidget> b = button.Get()) SetButtonBusy(b.get(), true);
  }
  // The answer is in: the button is idle again. The page while it lives,
  // and its main window (null when either is gone).
  struct Back {
    GRef<TovkPrintersPage> page;
    TovkPageHost* window;
  };
  Back Finish() const {
    if (GRef<GtkWidget> b = button.Get()) SetButtonBusy(b.get(), false);
    GRef<TovkPrintersPage> held = page.Get();
    TovkPageHost* window = held ? find_page_host(GTK_WIDGET(held.get())) : nullptr;
    return {std::move(held), window};
  }
};

// Calls `member` with the card's UID (context "{member}({uid})") on a worker
// while the clicked button shows a spinner; `done(reply, back)` then runs
// on the main thread with the page and window as CardCall::Finish gives
// them. Nothing happens when the page has no agent connection.
template <class Done>
void CallForCard(GtkButton* button, const CardAction& action, const char* member,
                 const char* reply_type, Done done) {
  std::optional<AgentConnection> agent = printers_page_agent(action.page.get());
  if (!agent) return;
  CardCall call = CardCall::For(button, action);
  call.Start();
  call_agent_in_worker(*agent, member, g_variant_new("(s)", action.uid.c_str()), reply_type,
                       fmt::format("{}({})", member, action.uid),
                       [call, done = std::move(done)](Result<VariantRef>& reply) mutable {
                         done(reply, call.Finish());
                       });
}

// "clicked" handlers; `data` is a CardAction.
void on_calibrate_clicked(GtkButton* button, gpointer data);
void show_offset_dialog(GtkButton* button, gpointer data);
void show_quality_dialog(GtkButton* button, gpointer data);
void show_diagnostics_dialog(GtkButton* button, gpointer data);
void confirm_remove_printer(GtkButton* button, gpointer data);

// "clicked" handler of the page's Add… button; `page` is the page.
void show_add_network_printer_dialog(GtkButton* button, gpointer page);

// The resolution the offset dialog's millimetre hint uses for every printer.
inline constexpr uint32_t kOffsetHintDpi = 203;

}  // namespace orvn::ui
