// A small GTK window with one text field that reports what it holds, for gui and e2e tests of
// text injection. Every change (and the first focus) rewrites the report file atomically:
//   {"text": "...", "focused": true, "modified_keys": 0}
// modified_keys counts key presses that arrived with Control or Alt held: a typed letter that
// did so would have been taken as a shortcut.
//
// --paste-delay-ms N makes the window busy for N ms when the paste chord arrives, before it asks
// for the clipboard: a slow application, for the lazy-fetch case of X11 selections.
//
// --centred puts the window in the middle of the screen, off the main window's top-left text.
//
// --ignore-paste takes the paste chord without asking for the clipboard: an application that
// never fetches it. The report counts the paste chords that arrived as "pastes" either way.
//
//   quillor-target-window --report PATH [--class NAME] [--title TEXT] [--own-clipboard TEXT]
//                         [--paste-delay-ms N] [--centred] [--ignore-paste]

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

struct State {
  std::string report;
  bool focused = false;
  long modified_keys = 0;
  GtkTextBuffer* buffer = nullptr;
  std::string own_clipboard;
  bool has_own_clipboard = false;
  long paste_delay_ms = 0;
  bool ignore_paste = false;
  long pastes = 0;
  bool report_pending = false;
};

void write_report(State& state) {
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(state.buffer, &start, &end);
  gchar* text = gtk_text_buffer_get_text(state.buffer, &start, &end, TRUE);
  nlohmann::json report{{"text", text},
                        {"focused", state.focused},
                        {"modified_keys", state.modified_keys},
                        {"pastes", state.pastes}};
  g_free(text);
  const std::string tmp = state.report + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << report.dump() << "\n";
  }
  std::error_code ec;
  std::filesystem::rename(tmp, state.report, ec);
}

gboolean write_pending_report(gpointer data) {
  auto& state = *static_cast<State*>(data);
  state.report_pending = false;
  write_report(state);
  return G_SOURCE_REMOVE;
}

// Changes are reported at most every 10 ms, so a long typed text is not slowed down by
// rewriting the whole report for every character.
void on_changed(GtkTextBuffer*, gpointer data) {
  auto& state = *static_cast<State*>(data);
  if (state.report_pending) return;
  state.report_pending = true;
  g_timeout_add(10, write_pending_report, &state);
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto& state = *static_cast<State*>(data);
  state.focused = true;
  write_report(state);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto& state = *static_cast<State*>(data);
  state.focused = false;
  write_report(state);
  return FALSE;
}

gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto& state = *static_cast<State*>(data);
  if (event->is_modifier) return FALSE;
  if ((event->state & (GDK_CONTROL_MASK | GDK_MOD1_MASK)) != 0) {
    // The paste chord is expected; everything else held with Control or Alt is a shortcut.
    const guint lower = gdk_keyval_to_lower(event->keyval);
    const bool paste = (event->state & GDK_CONTROL_MASK) && lower == GDK_KEY_v;
    if (!paste) {
      ++state.modified_keys;
      write_report(state);
      return FALSE;
    }
    ++state.pastes;
    write_report(state);
    if (state.ignore_paste) return TRUE;
    if (state.paste_delay_ms > 0) g_usleep(static_cast<gulong>(state.paste_delay_ms) * 1000);
  }
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  State state;
  std::string window_class = "QuillorTarget";
  std::string title = "Quillor target";
  bool centred = false;
  for (int i = 1; i < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--centred" || flag == "--ignore-paste") {
      if (flag == "--centred") centred = true;
      if (flag == "--ignore-paste") state.ignore_paste = true;
      --i;  // takes no value
      continue;
    }
    if (i + 1 >= argc) break;
    if (flag == "--report")
      state.report = argv[i + 1];
    else if (flag == "--class")
      window_class = argv[i + 1];
    else if (flag == "--title")
      title = argv[i + 1];
    else if (flag == "--own-clipboard") {
      state.own_clipboard = argv[i + 1];
      state.has_own_clipboard = true;
    } else if (flag == "--paste-delay-ms") {
      state.paste_delay_ms = std::strtol(argv[i + 1], nullptr, 10);
    }
  }
  if (state.report.empty()) {
    std::fprintf(stderr,
                 "usage: %s --report PATH [--class NAME] [--title TEXT] [--own-clipboard TEXT]\n",
                 argv[0]);
    return 2;
  }
  gdk_set_program_class(window_class.c_str());
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), 480, 240);
  if (centred) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GtkWidget* view = gtk_text_view_new();
  state.buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(state.buffer, "changed", G_CALLBACK(on_changed), &state);
  g_signal_connect(view, "focus-in-event", G_CALLBACK(on_focus_in), &state);
  g_signal_connect(view, "focus-out-event", G_CALLBACK(on_focus_out), &state);
  g_signal_connect(view, "key-press-event", G_CALLBACK(on_key_press), &state);

  if (state.has_own_clipboard) {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), state.own_clipboard.c_str(),
                           static_cast<gint>(state.own_clipboard.size()));
  }
  write_report(state);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(view);
  gtk_window_present(GTK_WINDOW(window));
  gtk_main();
  return 0;
}
