// Test support for the X11 output: private X servers and an observer connection.
#include "tests/x11/xserver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/shape.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Starts private X servers and a compositing manager as child processes, and inspects a server's
// windows over a separate xcb connection. Each server start goes through one path, which spawns
// the process, reads back the display number it reports and stores it in the XServer. That display
// string is what the compositor and the observer connect with, so a server has to be up before
// either of them. The queries wait for the server's reply and turn a missing one into an empty or
// default result, so a caller sees no error as such.
extern char** environ;

namespace {

// posix_spawnp with standard output and error sent to /dev/null: Xvfb and xcompmgr chat
// about keymaps and extensions, which would only bury a test's own messages.
bool spawn_quiet(const std::vector<std::string>& args, Child* child) {
  // The pointers go into the strings of args, which outlive the spawn call. The cast is there
  // because posix_spawnp takes non-const char pointers.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself. On failure the child is left as it was.
  if (error != 0) return false;
  child->pid = pid;
  return true;
}

}  // namespace

// The 0 passed for only_if_exists makes the server create an unknown atom, so XCB_NONE here means
// the request failed, not that the name is new.
xcb_atom_t atom_named(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  if (reply == nullptr) return XCB_NONE;
  const xcb_atom_t atom = reply->atom;
  std::free(reply);
  return atom;
}

namespace {

// Any property type is accepted, so STRING and UTF8_STRING both work. The length 256 counts 32-bit
// units, so at most 1024 bytes come back. An absent property gives an empty string, the same as a
// failed request.
std::string string_property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property) {
  xcb_get_property_reply_t* reply = xcb_get_property_reply(
      c, xcb_get_property(c, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 256), nullptr);
  if (reply == nullptr) return {};
  std::string value(static_cast<const char*>(xcb_get_property_value(reply)),
                    static_cast<size_t>(xcb_get_property_value_length(reply)));
  std::free(reply);
  return value;
}

// The server lists the children from the bottom of the stack to the top, and stacking_index
// depends on that order. Only direct children of the root appear, mapped or not.
std::vector<xcb_window_t> root_children(const Observer& observer) {
  std::vector<xcb_window_t> children;
  xcb_query_tree_reply_t* tree = xcb_query_tree_reply(
      observer.connection, xcb_query_tree(observer.connection, observer.screen->root), nullptr);
  if (tree == nullptr) return children;
  const xcb_window_t* list = xcb_query_tree_children(tree);
  children.assign(list, list + xcb_query_tree_children_length(tree));
  std::free(tree);
  return children;
}

}  // namespace

namespace {

// Starts the server the arguments name with -displayfd, and waits until it has written its
// display number (it does so once it accepts connections).
bool start_reporting_server(std::vector<std::string> args, XServer* server, std::string* why) {
  int fds[2];
  if (pipe(fds) != 0) {
    *why = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  // The read end must not reach the server; the write end must (it writes the number there).
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  args.push_back("-displayfd");
  args.push_back(std::to_string(fds[1]));
  const bool spawned = spawn_quiet(args, &server->process);
  // Our copy of the write end has to go now. While it stayed open, a server that died early would
  // not give end of file on the pipe, and the loop below would sit out its timeout.
  close(fds[1]);
  if (!spawned) {
    close(fds[0]);
    *why = "cannot start " + args[0];
    return false;
  }
  std::string number;
  pollfd pfd{fds[0], POLLIN, 0};
  for (;;) {
    // The 15 seconds apply to each byte, not to the whole number.
    if (poll(&pfd, 1, 15000) <= 0) break;
    char c;
    // The number ends at the line feed: "5" and a line feed give display ":5". A server that exits
    // without writing gives a read of 0, which leaves number empty.
    if (read(fds[0], &c, 1) != 1 || c == '\n') break;
    number.push_back(c);
  }
  close(fds[0]);
  if (number.empty()) {
    stop_child(&server->process);
    *why = args[0] + " did not report a display number";
    return false;
  }
  server->display = ":" + number;
  return true;
}

// For 400 by 300 the screen argument is "400x300x24", one screen of depth 24. The program name
// must stay first, because restart_xvfb inserts the display right behind it.
std::vector<std::string> xvfb_args(int width, int height) {
  return {"Xvfb", "-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24",
          "-nolisten", "tcp"};
}

}  // namespace

bool start_xvfb(XServer* server, int width, int height, const std::vector<std::string>& extra_args,
                std::string* why) {
  std::vector<std::string> args = xvfb_args(width, height);
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  return start_reporting_server(args, server, why);
}

// Tries numbers from 300 to 899. With pid 1234 the first is 300 + 1234 % 600 = 334, then 341, 348
// and so on. As 7 and 600 share no factor, the 400 tries are all different numbers.
bool start_xvfb_on_free_number(XServer* server, int width, int height, std::string* why) {
  // Far above the numbers -displayfd hands out (it takes the lowest free one), and a
  // different start for each test process, so that parallel tests do not meet.
  for (int i = 0; i < 400; ++i) {
    const int number = 300 + (static_cast<int>(getpid()) + i * 7) % 600;
    const std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
    // Either file marks the number as taken, even if no server is behind it any more.
    if (access(lock.c_str(), F_OK) == 0 || access(socket.c_str(), F_OK) == 0) continue;
    // Formatted, not ":" + to_string(): gcc 12 at -O3 misreads that as an overlapping copy.
    char name[16];
    std::snprintf(name, sizeof name, ":%d", number);
    server->display = std::string(name);
    // restart_xvfb takes the number from server->display, so that is set first. Its result is
    // final: a failed start does not move on to another number.
    return restart_xvfb(server, width, height, why);
  }
  *why = "no free display number";
  return false;
}

namespace {

// Display ":334" gives "/tmp/.X334-lock". The display must already be set, since substr(1) throws
// on an empty string.
std::string lock_path(const XServer& server) { return "/tmp/.X" + server.display.substr(1) + "-lock"; }

}  // namespace

bool hold_display_number(const XServer& server) {
  // The X servers' own lock format: the pid in 10 characters and a line feed. A live pid
  // (ours) makes every X server and start_xvfb_on_free_number pass the number over.
  FILE* lock = std::fopen(lock_path(server).c_str(), "wx");
  // The "x" in the mode makes fopen fail if the file exists, so a lock held by another process or
  // by a running server is never overwritten.
  if (lock == nullptr) return false;
  std::fprintf(lock, "%10d\n", static_cast<int>(getpid()));
  std::fclose(lock);
  return true;
}

bool restart_xvfb(XServer* server, int width, int height, std::string* why) {
  // A lock this process holds on the number is given up for its own server.
  if (FILE* lock = std::fopen(lock_path(*server).c_str(), "r")) {
    int pid = 0;
    // Only a lock with our own pid is removed; another process's lock stays and keeps its number.
    const bool ours = std::fscanf(lock, "%d", &pid) == 1 && pid == static_cast<int>(getpid());
    std::fclose(lock);
    if (ours) std::remove(lock_path(*server).c_str());
  }
  std::vector<std::string> args = xvfb_args(width, height);
  // The display goes right after the program name, as in "Xvfb :334 -screen ...". The -displayfd
  // added later then serves mainly to tell when the server is ready.
  args.insert(args.begin() + 1, server->display);
  return start_reporting_server(args, server, why);
}

// Xephyr is itself a client of the host display. Going through env sets DISPLAY for that child
// alone, and env replaces itself with Xephyr, so the stored pid is the server's.
bool start_xephyr(const std::string& host, int width, int height, XServer* server,
                  std::string* why) {
  return start_reporting_server({"env", "DISPLAY=" + host, "Xephyr", "-resizeable", "-screen",
                                 std::to_string(width) + "x" + std::to_string(height),
                                 "-nolisten", "tcp"},
                                server, why);
}

// Only a size the server already lists can be chosen, and both dimensions must match exactly;
// otherwise the result is false and the screen is unchanged.
bool set_screen_size(const Observer& observer, int width, int height) {
  xcb_connection_t* c = observer.connection;
  const xcb_window_t root = observer.screen->root;
  // Without the version said first, the server takes the request for RandR 1.0's shorter form.
  std::free(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 1), nullptr));
  xcb_randr_get_screen_info_reply_t* info =
      xcb_randr_get_screen_info_reply(c, xcb_randr_get_screen_info(c, root), nullptr);
  if (info == nullptr) return false;
  const xcb_randr_screen_size_t* sizes = xcb_randr_get_screen_info_sizes(info);
  const int count = xcb_randr_get_screen_info_sizes_length(info);
  bool done = false;
  for (int i = 0; i < count && !done; ++i) {
    if (sizes[i].width != width || sizes[i].height != height) continue;
    // The size is named by its index in the list, and the timestamp from the same reply lets the
    // server refuse the request if its configuration has changed since.
    xcb_randr_set_screen_config_reply_t* reply = xcb_randr_set_screen_config_reply(
        c,
        xcb_randr_set_screen_config(c, root, XCB_CURRENT_TIME, info->config_timestamp,
                                    static_cast<uint16_t>(i), XCB_RANDR_ROTATION_ROTATE_0, 0),
        nullptr);
    done = reply != nullptr && reply->status == XCB_RANDR_SET_CONFIG_SUCCESS;
    std::free(reply);
  }
  // sizes points into this reply, so it is freed only after the loop.
  std::free(info);
  return done;
}

// The display string is kept, so restart_xvfb can bring a server back on the same number.
void stop_xvfb(XServer* server) { stop_child(&server->process); }

// A successful spawn does not show that compositing is running, so this waits up to 10 seconds for
// the selection that a compositing manager owns on screen 0. If a later step fails, the child
// remains in compositor for the caller to stop.
bool start_compositor(const std::string& display, Child* compositor, std::string* why) {
  if (!spawn_quiet({"xcompmgr", "-d", display}, compositor)) {
    *why = "cannot start xcompmgr";
    return false;
  }
  Observer observer;
  if (!observe(display, &observer)) {
    *why = "cannot connect to " + display;
    return false;
  }
  const xcb_atom_t selection = atom_named(observer.connection, "_NET_WM_CM_S0");
  const bool owned = eventually(
      [&] {
        xcb_get_selection_owner_reply_t* reply = xcb_get_selection_owner_reply(
            observer.connection, xcb_get_selection_owner(observer.connection, selection), nullptr);
        const bool has_owner = reply != nullptr && reply->owner != XCB_NONE;
        std::free(reply);
        return has_owner;
      },
      10000);
  stop_observing(&observer);
  if (!owned) *why = "xcompmgr did not take _NET_WM_CM_S0";
  return owned;
}

bool observe(const std::string& display, Observer* observer) {
  observer->connection = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(observer->connection)) {
    // xcb_connect returns an object even when it fails, and that object still has to be released.
    // The null left behind makes a later stop_observing do nothing.
    xcb_disconnect(observer->connection);
    observer->connection = nullptr;
    return false;
  }
  // The screen data belongs to the connection, so the pointer is valid only until the disconnect.
  observer->screen = xcb_setup_roots_iterator(xcb_get_setup(observer->connection)).data;
  return true;
}

void stop_observing(Observer* observer) {
  if (observer->connection != nullptr) xcb_disconnect(observer->connection);
  observer->connection = nullptr;
  observer->screen = nullptr;
}

std::vector<xcb_window_t> lanternboard_windows(const Observer& observer) {
  std::vector<xcb_window_t> found;
  for (const xcb_window_t child : root_children(observer)) {
    if (string_property(observer.connection, child, XCB_ATOM_WM_NAME) == "lanternboard") {
      found.push_back(child);
    }
  }
  return found;
}

// 0 is the bottom window and root_child_count - 1 the topmost; -1 means the window is not a child
// of the root. The two functions query separately, so the stack can change between them.
int stacking_index(const Observer& observer, xcb_window_t window) {
  const std::vector<xcb_window_t> children = root_children(observer);
  for (size_t i = 0; i < children.size(); ++i) {
    if (children[i] == window) return static_cast<int>(i);
  }
  return -1;
}

int root_child_count(const Observer& observer) {
  return static_cast<int>(root_children(observer).size());
}

// A failed request leaves its fields at their defaults, so a window that has gone does not stop
// the other queries.
WindowFacts window_facts(const Observer& observer, xcb_window_t window) {
  xcb_connection_t* c = observer.connection;
  WindowFacts facts;
  if (xcb_get_window_attributes_reply_t* attributes =
          xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr)) {
    facts.viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    facts.override_redirect = attributes->override_redirect != 0;
    std::free(attributes);
  }
  if (xcb_get_geometry_reply_t* geometry =
          xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr)) {
    facts.depth = geometry->depth;
    facts.width = geometry->width;
    facts.height = geometry->height;
    std::free(geometry);
  }
  if (xcb_shape_get_rectangles_reply_t* shape = xcb_shape_get_rectangles_reply(
          c, xcb_shape_get_rectangles(c, window, XCB_SHAPE_SK_INPUT), nullptr)) {
    // A window with no input shape set reports one rectangle, its own bounds. Zero means the shape
    // is empty and clicks pass through.
    facts.input_rectangles = static_cast<int32_t>(shape->rectangles_len);
    std::free(shape);
  }
  facts.wm_name = string_property(c, window, XCB_ATOM_WM_NAME);
  facts.net_wm_name = string_property(c, window, atom_named(c, "_NET_WM_NAME"));
  return facts;
}

std::vector<uint32_t> window_pixels(const Observer& observer, xcb_window_t window, int32_t width,
                                    int32_t height) {
  std::vector<uint32_t> pixels;
  xcb_get_image_reply_t* image = xcb_get_image_reply(
      observer.connection,
      xcb_get_image(observer.connection, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0,
                    static_cast<uint16_t>(width), static_cast<uint16_t>(height), ~0u),
      nullptr);
  if (image == nullptr) return pixels;
  const size_t words = static_cast<size_t>(width) * static_cast<size_t>(height);
  // Four bytes per pixel are expected: 400 by 300 is 120000 words, or 480000 bytes. Any other
  // length gives an empty vector, as does a refused request, so callers compare sizes before
  // pixels.
  if (static_cast<size_t>(xcb_get_image_data_length(image)) == words * 4) {
    pixels.resize(words);
    std::memcpy(pixels.data(), xcb_get_image_data(image), words * 4);
  }
  std::free(image);
  return pixels;
}

// This is the message a window manager sends when the user closes a window. With an empty event
// mask the server delivers it to the client that created the window.
void send_delete_window(const Observer& observer, xcb_window_t window) {
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = window;
  message.type = atom_named(observer.connection, "WM_PROTOCOLS");
  message.data.data32[0] = atom_named(observer.connection, "WM_DELETE_WINDOW");
  message.data.data32[1] = XCB_CURRENT_TIME;
  xcb_send_event(observer.connection, 0, window, XCB_EVENT_MASK_NO_EVENT,
                 reinterpret_cast<const char*>(&message));
  // No reply is awaited here, so without the flush the event could stay in xcb's buffer.
  xcb_flush(observer.connection);
}

// The owner window is never mapped; it exists only to hold the selection. The server drops both
// when the observer's connection closes, so the pretence lasts as long as that connection.
bool pretend_compositor(const Observer& observer) {
  xcb_connection_t* c = observer.connection;
  const xcb_window_t owner = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, owner, observer.screen->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
  const xcb_atom_t selection = atom_named(c, "_NET_WM_CM_S0");
  xcb_set_selection_owner(c, owner, selection, XCB_CURRENT_TIME);
  // Reading the owner back confirms the claim, and waiting for the reply ensures the server has
  // handled the requests before it.
  xcb_get_selection_owner_reply_t* reply =
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
  const bool owned = reply != nullptr && reply->owner == owner;
  std::free(reply);
  return owned;
}
