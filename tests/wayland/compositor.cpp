// Test support for the Wayland output: private compositors, a window with a pointer below
// the overlay, and screenshots.
#include "tests/wayland/compositor.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/input-event-codes.h>
#include <png.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"
#include "xdg-shell-client-protocol.h"

// Starts private sway and weston processes in runtime folders of their own, waits until a client
// can connect and see their outputs, and removes process and folder again. A Compositor carries
// the state between the calls: the launchers fill in its folder, process, socket and IPC path, and
// swaymsg, SwayIpc, screenshot and stop_compositor work from those. TestWindow is a Wayland client
// that finds its compositor through the environment use_compositor sets. A reader thread
// dispatches its events while the test's thread sends requests, and the two share
// TestWindow::State under a mutex.
extern char** environ;

namespace {

constexpr char kSwayUser[] = "lanternboard-test";
constexpr int kReadyTimeoutMs = 10000;

// Where runtime folders go. A root test hands its folder to another user, who must be able
// to reach it: TMPDIR may lie under root's own home, /tmp is open to everyone.
std::string temp_root() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the folder pattern would become
  // "/lb-wayland-XXXXXX", at the root of the file system.
  if (geteuid() == 0 || tmp == nullptr || tmp[0] == '\0') return "/tmp";
  return tmp;
}

// The file is closed even after a short write, and the result of fclose counts too: buffered text
// may reach the disk only there, so a full disk can first show up at closing.
bool write_file(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok;
}

// Works one level deep: unlink takes files and sockets but not subfolders, and rmdir succeeds only
// on an empty folder. Failures are ignored. An empty name, as in a Compositor that never got its
// folder, does nothing.
void remove_tree(const std::string& dir) {
  if (dir.empty()) return;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* entry = readdir(d)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") unlink((dir + "/" + name).c_str());
    }
    closedir(d);
  }
  rmdir(dir.c_str());
}

// The system user sway runs as when the test is root, made on first use. Tests run in
// parallel, so another one may be making it at the same moment: useradd then fails, and
// the user exists a moment later.
bool sway_user(uid_t* uid, gid_t* gid, std::string* why) {
  // Each round looks the user up first. useradd runs in round 0 alone and its exit status is not
  // read, since the next lookup decides. The later rounds sleep 100 ms each, so the last lookup
  // comes after 48 sleeps, about 4.8 s, which is the time a parallel test's useradd has to finish.
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (const passwd* pw = getpwnam(kSwayUser)) {
      *uid = pw->pw_uid;
      *gid = pw->pw_gid;
      return true;
    }
    if (attempt == 0) {
      Child useradd;
      char* argv[] = {const_cast<char*>("useradd"), const_cast<char*>("--system"),
                      const_cast<char*>("--no-create-home"), const_cast<char*>("--shell"),
                      const_cast<char*>("/usr/sbin/nologin"), const_cast<char*>(kSwayUser),
                      nullptr};
      // useradd lives in /usr/sbin, which a root shell's PATH need not hold.
      const char* path = access("/usr/sbin/useradd", X_OK) == 0 ? "/usr/sbin/useradd" : "useradd";
      if (posix_spawnp(&useradd.pid, path, nullptr, nullptr, argv, environ) == 0) {
        wait_child_exit(&useradd, 10000);
      }
    } else {
      usleep(100 * 1000);
    }
  }
  *why = std::string("cannot make the system user ") + kSwayUser + " for sway";
  return false;
}

// The program's full path from PATH, or "".
std::string find_on_path(const char* program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "";
  size_t start = 0;
  // For "/a:/b" the start positions are 0 and 3, and then 6, which is past the size of 5 and ends
  // the loop. Empty entries, as in "/a::/b", are skipped by the end > start test rather than read
  // as the current folder.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/" + program;
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// The first "wayland-N" socket in the folder, or "".
std::string find_socket(const std::string& dir) {
  std::string found;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* entry = readdir(d)) {
      const std::string name = entry->d_name;
      // A name with a dot is passed over because libwayland keeps a lock file such as
      // "wayland-1.lock" beside the socket.
      if (name.rfind("wayland-", 0) == 0 && name.find('.') == std::string::npos) found = name;
    }
    closedir(d);
  }
  return found;
}

// Gives the full path, where find_socket gives the bare name, or "" when nothing matches. It
// serves names whose tail is not known beforehand: sway puts the user and process ids into the
// name of its IPC socket.
std::string find_prefix(const std::string& dir, const std::string& prefix) {
  std::string found;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* entry = readdir(d)) {
      const std::string name = entry->d_name;
      if (name.rfind(prefix, 0) == 0) found = dir + "/" + name;
    }
    closedir(d);
  }
  return found;
}

// What a client sees of the outputs: the current mode of the last one announced.
struct OutputProbe {
  // Stays 0 x 0 until a current mode arrives, so a wait for a real size cannot succeed too early.
  int32_t width = 0;
  int32_t height = 0;
  // The bound proxies, which output_ready destroys before it disconnects.
  std::vector<wl_output*> outputs;
};

void probe_mode(void* data, wl_output*, uint32_t flags, int32_t width, int32_t height, int32_t) {
  // An output may also list modes it is not using; those must not overwrite the size.
  if ((flags & WL_OUTPUT_MODE_CURRENT) != 0) {
    static_cast<OutputProbe*>(data)->width = width;
    static_cast<OutputProbe*>(data)->height = height;
  }
}
void probe_geometry(void*, wl_output*, int32_t, int32_t, int32_t, int32_t, int32_t, const char*,
                    const char*, int32_t) {}
void probe_done(void*, wl_output*) {}
void probe_scale(void*, wl_output*, int32_t) {}
// Bound at version 1: the later events (name, description) never come.
wl_output_listener probe_listener() {
  // Zeroed and then filled by member name, so it compiles whether or not the installed header
  // declares the later members, which stay null.
  wl_output_listener l{};
  l.geometry = probe_geometry;
  l.mode = probe_mode;
  l.done = probe_done;
  l.scale = probe_scale;
  return l;
}
const wl_output_listener kProbeListener = probe_listener();

void probe_global(void* data, wl_registry* registry, uint32_t name, const char* interface,
                  uint32_t) {
  if (std::strcmp(interface, wl_output_interface.name) == 0) {
    auto* output =
        static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, 1));
    // The listener has to be in place before the next events are dispatched, because the mode is
    // sent once right after binding. Passing `data` on makes the output's events land in the same
    // probe.
    wl_output_add_listener(output, &kProbeListener, data);
    static_cast<OutputProbe*>(data)->outputs.push_back(output);
  }
}
void probe_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kProbeRegistry{probe_global, probe_global_remove};

// Whether a client sees at least `count` outputs, the last announced of this size (of any
// size when width is 0).
bool output_ready(const Compositor& compositor, int width, int height, size_t count = 1) {
  // With an absolute path libwayland does not consult XDG_RUNTIME_DIR, so probing leaves the
  // test's own environment alone.
  const std::string path = compositor.runtime_dir + "/" + compositor.socket;
  wl_display* display = wl_display_connect(path.c_str());
  if (display == nullptr) return false;
  OutputProbe probe;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kProbeRegistry, &probe);
  // The first roundtrip brings the globals, whose handler binds the outputs; the second brings the
  // modes of those outputs. After the first alone, width and height would still be 0.
  const bool ok = wl_display_roundtrip(display) >= 0 && wl_display_roundtrip(display) >= 0;
  for (wl_output* output : probe.outputs) wl_output_destroy(output);
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  if (!ok || probe.outputs.size() < count) return false;
  return width == 0 || (probe.width == width && probe.height == height);
}

// Makes the runtime folder, owned by `uid` and private to it.
bool make_runtime_dir(Compositor* compositor, uid_t uid, gid_t gid, std::string* why) {
  std::string pattern = temp_root() + "/lb-wayland-XXXXXX";
  // mkdtemp replaces the X's in place, so `pattern` holds the real folder name afterwards.
  if (mkdtemp(pattern.data()) == nullptr) {
    *why = "mkdtemp: " + std::string(std::strerror(errno));
    return false;
  }
  // Recorded before the ownership change, so that stop_compositor removes the folder even if that
  // step fails.
  compositor->runtime_dir = pattern;
  // In a root test the compositor runs as another user and has to create its sockets in here. Mode
  // 0700 is what the XDG rules ask of a runtime folder.
  if (chown(pattern.c_str(), uid, gid) != 0 || chmod(pattern.c_str(), 0700) != 0) {
    *why = "cannot give " + pattern + " to the compositor's user: " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

namespace {

// Starts sway as the compositor's user with `config` (after the lines every test sway
// shares) and the environment `env` beyond the common part, and waits until `ready`.
template <typename Ready>
bool launch_sway(Compositor* compositor, const std::string& config_lines,
                 std::vector<std::string> env, Ready ready, const std::string& what,
                 std::string* why) {
  uid_t uid = geteuid();
  gid_t gid = getegid();
  // Only a root test changes user; any other runs sway as itself. On failure sway_user has already
  // filled in `why`.
  if (uid == 0 && !sway_user(&uid, &gid, why)) return false;
  // A restart keeps the folder (and so the socket name) of the sway it replaces.
  if (compositor->runtime_dir.empty() && !make_runtime_dir(compositor, uid, gid, why)) {
    return false;
  }
  const std::string config = compositor->runtime_dir + "/config";
  // No XWayland, no borders, a cursor that hides itself (it would be in the screenshots),
  // and a nested sway's outputs (its windows, app_id "wlroots") floating at their own size.
  const std::string text = "xwayland disable\n"
                           "default_border none\n"
                           "seat * hide_cursor 100\n"
                           "for_window [app_id=\"wlroots\"] floating enable\n" +
                           config_lines;
  if (!write_file(config, text)) {
    *why = "cannot write " + config;
    return false;
  }
  const std::string log = compositor->runtime_dir + "/sway.log";
  // execve passes this list and nothing else, so a DISPLAY or WAYLAND_DISPLAY of the test's own
  // session does not reach sway. The pixman renderer draws in software, without a GPU, and
  // WLR_LIBINPUT_NO_DEVICES lets sway start on a machine without input devices.
  env.insert(env.end(), {"XDG_RUNTIME_DIR=" + compositor->runtime_dir, "WLR_RENDERER=pixman",
                         "WLR_LIBINPUT_NO_DEVICES=1", "PATH=/usr/bin:/bin",
                         "HOME=" + compositor->runtime_dir});
  // These pointers lead into the strings of `env`, so `env` must not change between here and the
  // execve.
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The -d turns on debug output, which ends up in the log that the failure message points to.
  char* argv[] = {const_cast<char*>("sway"), const_cast<char*>("-d"), const_cast<char*>("-c"),
                  const_cast<char*>(config.c_str()), nullptr};
  // Found before the fork: between fork and exec only async-signal-safe calls may run.
  const std::string sway_path = find_on_path("sway");
  if (sway_path.empty()) {
    *why = "sway is not on PATH";
    return false;
  }
  // Opened by the test's user before the fork, so the child needs no right of its own to create
  // the log. O_CLOEXEC closes this descriptor at the exec, while the copies dup2 puts on 1 and 2
  // stay open because dup2 does not copy that flag.
  const int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t pid = fork();
  if (pid == 0) {
    if (log_fd >= 0) {
      dup2(log_fd, 1);
      dup2(log_fd, 2);
    }
    if (uid != geteuid()) {
      // The order matters: the groups and the gid can be changed only while the process is still
      // root, so setuid comes last. If a step fails the child ends here instead of running sway
      // with root's rights.
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
    }
    execve(sway_path.c_str(), argv, envp.data());
    // Reached only when execve fails. _exit rather than exit, so that the child does not run the
    // test's exit handlers or flush its copied stdio buffers.
    _exit(127);
  }
  if (log_fd >= 0) close(log_fd);
  if (pid < 0) {
    *why = "fork: " + std::string(std::strerror(errno));
    return false;
  }
  // Recorded before the wait, so that stop_compositor can end a sway that never became ready.
  compositor->process.pid = pid;
  const bool up = eventually(
      [&] {
        // Once found, the name is kept. On a restart it is already set from the sway before, and
        // then ready(), which has to connect, tells whether the new one is listening.
        if (compositor->socket.empty()) compositor->socket = find_socket(compositor->runtime_dir);
        return !compositor->socket.empty() && ready();
      },
      kReadyTimeoutMs);
  if (!up) {
    *why = "sway did not come up with " + what + " (see " + log + ")";
    return false;
  }
  // Looked up once sway is ready. It stays empty if there is no such socket, and SwayIpc::connect
  // then returns false.
  compositor->ipc_path = find_prefix(compositor->runtime_dir, "sway-ipc.");
  return true;
}

}  // namespace

// HEADLESS-1 is the name wlroots gives the first output of its headless backend. The config line
// sets its size, for example "320x200", and the wait ends when a client is told exactly that mode.
bool start_sway(Compositor* compositor, int width, int height, std::string* why) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  return launch_sway(
      compositor, "output HEADLESS-1 resolution " + size + " position 0 0\n",
      {"WLR_BACKENDS=headless"}, [&] { return output_ready(*compositor, width, height); },
      "a " + size + " output", why);
}

// Meant to follow kill_compositor, which keeps the folder and the socket name, so clients can
// reconnect under the same WAYLAND_DISPLAY. After stop_compositor the folder name is empty and the
// call is refused, as it is while a process is still on record.
bool restart_sway(Compositor* compositor, int width, int height, std::string* why) {
  if (compositor->runtime_dir.empty() || compositor->process.pid >= 0) {
    *why = "restart_sway needs the folder of a sway that was killed";
    return false;
  }
  return start_sway(compositor, width, height, why);
}

namespace {

// Whether this sway unplugs headless outputs on request (`output NAME unplug`, sway 1.8 and
// later), from `sway --version` ("sway version 1.10").
bool sway_unplugs_headless_outputs() {
  // A static local: the command runs on the first call and the answer is kept, so later calls in
  // the same process take the same branch.
  static const bool unplugs = [] {
    FILE* pipe = popen("sway --version 2>/dev/null", "r");
    if (pipe == nullptr) return false;
    char line[128] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    pclose(pipe);
    int major = 0, minor = 0;
    if (!read || std::sscanf(line, "sway version %d.%d", &major, &minor) != 2) return false;
    // Compared as numbers, not as text: 1.7 gives false, 1.8 and 1.10 give true, and 2.0 passes on
    // its major number. A line that does not parse has already counted as false.
    return major > 1 || (major == 1 && minor >= 8);
  }();
  return unplugs;
}

}  // namespace

// Where sway can unplug headless outputs, the inner sway uses the headless backend and `outer`
// plays no part. Otherwise its outputs are windows inside `outer`, which must then be running.
// Sizes are configured for the whole list, including entries beyond `initial`, so an output made
// later finds its line already there.
bool start_nested_sway(Compositor* inner, const Compositor& outer,
                       std::vector<NestedOutput>* outputs, int initial, std::string* why) {
  const bool headless = sway_unplugs_headless_outputs();
  std::string lines;
  for (size_t i = 0; i < outputs->size(); ++i) {
    NestedOutput& o = (*outputs)[i];
    // wlroots numbers outputs from 1 as they are made, so (*outputs)[0] becomes HEADLESS-1 or
    // WL-1. The names are predicted here, not read back, and hold as long as outputs are made in
    // the order of the list.
    o.name = (headless ? "HEADLESS-" : "WL-") + std::to_string(i + 1);
    lines += "output " + o.name + " resolution " + std::to_string(o.width) + "x" +
             std::to_string(o.height) + "\n";
  }
  if (!headless) {
    return launch_sway(
        inner, lines,
        {"WLR_BACKENDS=wayland", "WLR_WL_OUTPUTS=" + std::to_string(initial),
         "WAYLAND_DISPLAY=" + outer.runtime_dir + "/" + outer.socket},
        [&] { return output_ready(*inner, 0, 0, static_cast<size_t>(initial)); },
        std::to_string(initial) + " outputs", why);
  }
  // One output at start, then one at a time: outputs made together are announced in an
  // order of sway's own.
  if (!launch_sway(
          inner, lines, {"WLR_BACKENDS=headless"}, [&] { return output_ready(*inner, 0, 0, 1); },
          "an output", why)) {
    return false;
  }
  // Each new output must be visible to a client before the next is asked for. With initial = 3 the
  // loop runs for made = 1 and 2, waiting for 2 and then 3 outputs; with initial = 1 it does not
  // run.
  for (int made = 1; made < initial; ++made) {
    if (!swaymsg(*inner, {"create_output"}) ||
        !eventually([&] { return output_ready(*inner, 0, 0, static_cast<size_t>(made + 1)); },
                    kReadyTimeoutMs)) {
      *why = "sway did not make output " + std::to_string(made + 1);
      return false;
    }
  }
  return true;
}

// Has to take the same branch as start_nested_sway, which the remembered version answer ensures.
// In the nested case the output is a window of the outer sway, titled for example "wlroots -
// WL-1", and closing that window removes the output.
bool unplug_output(const Compositor& inner, const Compositor& outer, const std::string& name) {
  if (sway_unplugs_headless_outputs()) return swaymsg(inner, {"output", name, "unplug"});
  return swaymsg(outer, {"[title=\"wlroots - " + name + "\"]", "kill"});
}

// Weston runs as the test's own user, root included. Its socket name is fixed on the command line
// rather than searched for, and the private runtime folder keeps equal names of parallel tests
// apart.
bool start_weston(Compositor* compositor, std::string* why) {
  if (!make_runtime_dir(compositor, geteuid(), getegid(), why)) return false;
  compositor->socket = "weston-test";
  const std::string dir_arg = "XDG_RUNTIME_DIR=" + compositor->runtime_dir;
  std::vector<std::string> env = {dir_arg, "PATH=/usr/bin:/bin", "HOME=" + compositor->runtime_dir};
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>("weston"), const_cast<char*>("--backend=headless-backend.so"),
                  const_cast<char*>("--socket=weston-test"), const_cast<char*>("--no-config"),
                  const_cast<char*>("--idle-time=0"), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int error = posix_spawnp(&compositor->process.pid, "weston", &actions, nullptr, argv,
                                 envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    *why = "cannot start weston";
    return false;
  }
  // With width 0 any output size will do, so this waits only until a client can connect and is
  // shown one output.
  const bool ready = eventually([&] { return output_ready(*compositor, 0, 0); }, kReadyTimeoutMs);
  if (!ready) *why = "weston did not come up";
  return ready;
}

// The process goes first, so that it cannot create files in a folder that is being removed.
// Clearing the fields afterwards makes the next launch_sway create a new folder instead of
// treating the Compositor as a restart.
void stop_compositor(Compositor* compositor) {
  stop_child(&compositor->process);
  remove_tree(compositor->runtime_dir);
  compositor->runtime_dir.clear();
  compositor->socket.clear();
  compositor->ipc_path.clear();
}

// Ends the compositor as a crash would: SIGKILL gives it no chance to clean up or say goodbye to
// its clients. The folder and the socket name stay, as restart_sway needs them. The pid check
// matters, because kill with -1 would signal every process the user may reach.
void kill_compositor(Compositor* compositor) {
  if (compositor->process.pid < 0) return;
  kill(compositor->process.pid, SIGKILL);
  wait_child_exit(&compositor->process, 5000);
}

// Changes the environment of the test process itself, where wl_display_connect(nullptr) in
// TestWindow::open looks. The socket is a bare name, so it is found only together with the
// matching XDG_RUNTIME_DIR. Call it before starting threads that read the environment.
void use_compositor(const Compositor& compositor) {
  setenv("XDG_RUNTIME_DIR", compositor.runtime_dir.c_str(), 1);
  setenv("WAYLAND_DISPLAY", compositor.socket.c_str(), 1);
}

// No shell is involved: each argument reaches swaymsg as it stands, so the brackets and quotes of
// a window criterion need no escaping. The -s names the socket directly, which makes swaymsg
// independent of SWAYSOCK.
bool swaymsg(const Compositor& compositor, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"swaymsg", "-q", "-s", compositor.ipc_path};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child child;
  if (posix_spawnp(&child.pid, "swaymsg", nullptr, nullptr, argv.data(), environ) != 0) return false;
  return wait_child_exit(&child, 10000) == 0;
}

namespace {

// Writes or reads all `size` bytes, through EINTR and short counts.
template <typename Op>
bool whole(Op op, char* bytes, size_t size) {
  // A header of 14 bytes that arrives as 6 and then 8 takes two rounds, with size going 14, 8, 0.
  // A result of 0 counts as failure, since on a read it means the other end has closed. A size of
  // 0 succeeds without calling `op`, which covers an empty reply.
  while (size > 0) {
    const ssize_t n = op(bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

SwayIpc::~SwayIpc() {
  if (fd_ >= 0) close(fd_);
}

bool SwayIpc::connect(const Compositor& compositor) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The comparison is >= because sun_path must also hold the closing zero: with Linux's 108 bytes,
  // the longest path accepted has 107 characters.
  if (compositor.ipc_path.empty() || compositor.ipc_path.size() >= sizeof address.sun_path) {
    return false;
  }
  std::memcpy(address.sun_path, compositor.ipc_path.c_str(), compositor.ipc_path.size() + 1);
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  return fd_ >= 0 &&
         ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// Sends one message over the open connection and blocks until its whole reply is read, so that the
// next call starts at a message boundary. Unlike swaymsg, this starts no process per command.
bool SwayIpc::command(const std::string& text) {
  // The i3 IPC framing: "i3-ipc", the payload's length and the message type (0: run
  // command), both 32-bit in the host's order, then the payload.
  constexpr char kMagic[] = "i3-ipc";
  // 14 bytes: the length sits at offset 6, the type at 10 and the payload from 14 on. The command
  // "exit", for instance, has length 4 and makes a message of 18 bytes. The numbers are copied
  // with memcpy because those offsets are not aligned for 32-bit access.
  constexpr size_t kHeader = 6 + 4 + 4;
  std::string message(kHeader, '\0');
  std::memcpy(message.data(), kMagic, 6);
  const uint32_t length = static_cast<uint32_t>(text.size());
  const uint32_t type = 0;
  std::memcpy(message.data() + 6, &length, 4);
  std::memcpy(message.data() + 10, &type, 4);
  message += text;
  const auto send_some = [this](char* b, size_t n) { return write(fd_, b, n); };
  const auto read_some = [this](char* b, size_t n) { return read(fd_, b, n); };
  if (fd_ < 0 || !whole(send_some, message.data(), message.size())) return false;
  char header[kHeader];
  // The reply has the same header layout. A wrong magic means the stream is not at the start of a
  // message, and then the length field cannot be used.
  if (!whole(read_some, header, kHeader) || std::memcmp(header, kMagic, 6) != 0) return false;
  uint32_t reply_length = 0;
  std::memcpy(&reply_length, header + 6, 4);
  std::string reply(reply_length, '\0');
  if (!whole(read_some, reply.data(), reply.size())) return false;
  // One command gives [{"success":true}] or [{"success":false,"error":...}], with spaces
  // in 1.7.
  reply.erase(std::remove(reply.begin(), reply.end(), ' '), reply.end());
  // Both searches are needed: a text with several commands gets one result for each, and a single
  // failure among them must make the whole call false.
  return reply.find("\"success\":true") != std::string::npos &&
         reply.find("\"success\":false") == std::string::npos;
}

// Has grim write a PNG and reads it back as width * height words, top row first. The result is
// empty if grim cannot be started or fails, the file cannot be read, or the picture has another
// size than asked for, so callers must check the size before indexing.
std::vector<uint32_t> screenshot(const Compositor& compositor, int width, int height,
                                 const std::string& output) {
  std::vector<uint32_t> pixels;
  // The pid keeps test processes apart that take pictures of the same compositor.
  const std::string png = compositor.runtime_dir + "/shot-" + std::to_string(getpid()) + ".png";
  // As an absolute path this works without XDG_RUNTIME_DIR, which is why the environment below
  // does not hold one.
  const std::string display = compositor.runtime_dir + "/" + compositor.socket;
  std::vector<std::string> env = {"WAYLAND_DISPLAY=" + display, "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {"grim", "-t", "png", "-l", "0"};
  // Without -o grim captures all outputs in one picture, and width and height must then be those
  // of the whole layout.
  if (!output.empty()) args.insert(args.end(), {"-o", output});
  args.push_back(png);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child grim;
  if (posix_spawnp(&grim.pid, "grim", nullptr, nullptr, argv.data(), envp.data()) != 0) {
    return pixels;
  }
  if (wait_child_exit(&grim, 10000) != 0) {
    stop_child(&grim);
    return pixels;
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, png.c_str())) {
    image.format = PNG_FORMAT_BGRA;  // as little-endian words: 0xAARRGGBB
    if (static_cast<int>(image.width) == width && static_cast<int>(image.height) == height) {
      pixels.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
      if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) pixels.clear();
    } else {
      // png_image_finish_read releases the reader's state itself; when it is not called, that has
      // to be done here.
      png_image_free(&image);
    }
  }
  unlink(png.c_str());
  return pixels;
}

// --- the test window -------------------------------------------------------------------

struct TestWindow::State {
  // The protocol objects stay null until open creates them, so the destructor can clean up after
  // an open that gave up at any step.
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_compositor* compositor = nullptr;
  wl_shm* shm = nullptr;
  wl_seat* seat = nullptr;
  wl_output* output = nullptr;
  xdg_wm_base* wm_base = nullptr;
  zwlr_virtual_pointer_manager_v1* pointer_manager = nullptr;
  uint32_t pointer_manager_version = 0;
  zwlr_virtual_pointer_v1* virtual_pointer = nullptr;
  wl_pointer* pointer = nullptr;
  wl_surface* surface = nullptr;
  xdg_surface* xdg = nullptr;
  xdg_toplevel* toplevel = nullptr;
  wl_buffer* buffer = nullptr;
  void* memory = nullptr;
  size_t bytes = 0;
  int width = 0;  // of the buffer; written under `mutex` once the reader runs
  int height = 0;
  uint32_t rgb = 0;

  std::thread reader;
  // A pipe whose read end the reader thread polls beside the display; the destructor writes a byte
  // to end that wait early. -1 marks an end that was never opened.
  int wake[2] = {-1, -1};
  // Atomic because the destructor sets it without taking the mutex.
  std::atomic<bool> stop{false};

  mutable std::mutex mutex;  // guards what follows, written by the reader thread
  bool configured = false;
  // Tells the test's thread under the lock what `pointer` alone would tell only the reader thread.
  bool has_pointer = false;
  bool pointer_inside = false;
  double pointer_x = 0;
  double pointer_y = 0;
  std::vector<Click> clicks;
  uint32_t time_ms = 0;

  void read_events();
};

namespace {

using State = TestWindow::State;

// A client that leaves pings unanswered may be treated as hung by the compositor.
void on_ping(void*, xdg_wm_base* base, uint32_t serial) { xdg_wm_base_pong(base, serial); }
const xdg_wm_base_listener kWmBaseListener{on_ping};

// xdg-shell allows a buffer only after the first configure has been acknowledged, so the contents
// are attached here and not in open. The ack must come before the commit it applies to. Later
// configures repaint in the same way. The size the compositor suggests is not used: the buffer
// keeps its own until resize.
void on_xdg_configure(void* data, xdg_surface* surface, uint32_t serial) {
  auto* s = static_cast<State*>(data);
  std::lock_guard<std::mutex> lock(s->mutex);  // resize may be swapping the buffer
  xdg_surface_ack_configure(surface, serial);
  wl_surface_attach(s->surface, s->buffer, 0, 0);
  wl_surface_damage_buffer(s->surface, 0, 0, s->width, s->height);
  wl_surface_commit(s->surface);
  // The requests above are only queued at this point; read_events sends them with the flush of its
  // next round.
  s->configured = true;
}
const xdg_surface_listener kXdgSurfaceListener{on_xdg_configure};

void on_toplevel_configure(void*, xdg_toplevel*, int32_t, int32_t, wl_array*) {}
void on_toplevel_close(void*, xdg_toplevel*) {}
// Bound at version 1: the later events (configure_bounds, wm_capabilities) never come.
xdg_toplevel_listener toplevel_listener() {
  xdg_toplevel_listener l{};
  l.configure = on_toplevel_configure;
  l.close = on_toplevel_close;
  return l;
}
const xdg_toplevel_listener kToplevelListener = toplevel_listener();

void on_enter(void* data, wl_pointer*, uint32_t, wl_surface* surface, wl_fixed_t x, wl_fixed_t y) {
  auto* s = static_cast<State*>(data);
  std::lock_guard<std::mutex> lock(s->mutex);
  // The event carries a position as well, so a button press right after entering has valid
  // coordinates even without a motion event.
  s->pointer_inside = surface == s->surface;
  s->pointer_x = wl_fixed_to_double(x);
  s->pointer_y = wl_fixed_to_double(y);
}
void on_leave(void* data, wl_pointer*, uint32_t, wl_surface*) {
  auto* s = static_cast<State*>(data);
  std::lock_guard<std::mutex> lock(s->mutex);
  s->pointer_inside = false;
}
void on_motion(void* data, wl_pointer*, uint32_t, wl_fixed_t x, wl_fixed_t y) {
  auto* s = static_cast<State*>(data);
  std::lock_guard<std::mutex> lock(s->mutex);
  s->pointer_x = wl_fixed_to_double(x);
  s->pointer_y = wl_fixed_to_double(y);
}
void on_button(void* data, wl_pointer*, uint32_t, uint32_t, uint32_t button, uint32_t state) {
  auto* s = static_cast<State*>(data);
  std::lock_guard<std::mutex> lock(s->mutex);
  // Releases are not recorded, so one click gives one entry. Its position is that of the last
  // enter or motion event, in the surface's coordinates and cut to whole numbers: 12.75 becomes
  // 12.
  if (state == WL_POINTER_BUTTON_STATE_PRESSED && s->pointer_inside) {
    s->clicks.push_back(Click{static_cast<int32_t>(s->pointer_x), static_cast<int32_t>(s->pointer_y),
                              button});
  }
}
void on_axis(void*, wl_pointer*, uint32_t, uint32_t, wl_fixed_t) {}
void on_frame(void*, wl_pointer*) {}
void on_axis_source(void*, wl_pointer*, uint32_t) {}
void on_axis_stop(void*, wl_pointer*, uint32_t, uint32_t) {}
void on_axis_discrete(void*, wl_pointer*, uint32_t, int32_t) {}
// Every event of the version bound (5) has a handler: libwayland calls them unchecked.
wl_pointer_listener pointer_listener() {
  wl_pointer_listener l{};
  l.enter = on_enter;
  l.leave = on_leave;
  l.motion = on_motion;
  l.button = on_button;
  l.axis = on_axis;
  l.frame = on_frame;
  l.axis_source = on_axis_source;
  l.axis_stop = on_axis_stop;
  l.axis_discrete = on_axis_discrete;
  return l;
}
const wl_pointer_listener kPointerListener = pointer_listener();

void on_capabilities(void* data, wl_seat* seat, uint32_t capabilities) {
  auto* s = static_cast<State*>(data);
  // The event can come again whenever the seat changes, and the null check keeps it to one
  // wl_pointer. A seat without a mouse gains the capability when open creates the virtual pointer,
  // so this may run well after the seat was bound. Loss of the capability is ignored.
  if ((capabilities & WL_SEAT_CAPABILITY_POINTER) != 0 && s->pointer == nullptr) {
    s->pointer = wl_seat_get_pointer(seat);
    wl_pointer_add_listener(s->pointer, &kPointerListener, s);
    std::lock_guard<std::mutex> lock(s->mutex);
    s->has_pointer = true;
  }
}
void on_seat_name(void*, wl_seat*, const char*) {}
const wl_seat_listener kSeatListener{on_capabilities, on_seat_name};

// Runs inside the roundtrip in open. The null checks keep the first global of a kind, so on a
// compositor with two outputs the window uses the one announced first.
void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface,
               uint32_t version) {
  auto* s = static_cast<State*>(data);
  // Asking for more than the advertised version is a protocol error, so the lower number is used:
  // a wish for 5 gives 5 when 7 is offered and 4 when 4 is offered.
  auto bind = [&](const wl_interface* wanted, uint32_t v) {
    return wl_registry_bind(registry, name, wanted, v < version ? v : version);
  };
  if (std::strcmp(interface, wl_compositor_interface.name) == 0 && !s->compositor) {
    s->compositor = static_cast<wl_compositor*>(bind(&wl_compositor_interface, 4));
  } else if (std::strcmp(interface, wl_shm_interface.name) == 0 && !s->shm) {
    s->shm = static_cast<wl_shm*>(bind(&wl_shm_interface, 1));
  } else if (std::strcmp(interface, wl_seat_interface.name) == 0 && !s->seat) {
    s->seat = static_cast<wl_seat*>(bind(&wl_seat_interface, 5));
    wl_seat_add_listener(s->seat, &kSeatListener, s);
  } else if (std::strcmp(interface, wl_output_interface.name) == 0 && !s->output) {
    s->output = static_cast<wl_output*>(bind(&wl_output_interface, 1));
  } else if (std::strcmp(interface, xdg_wm_base_interface.name) == 0 && !s->wm_base) {
    s->wm_base = static_cast<xdg_wm_base*>(bind(&xdg_wm_base_interface, 1));
    xdg_wm_base_add_listener(s->wm_base, &kWmBaseListener, s);
  } else if (std::strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0 &&
             !s->pointer_manager) {
    // Remembered because the request that ties a virtual pointer to an output exists only from
    // version 2 on; open chooses between the two requests by it.
    s->pointer_manager_version = version < 2 ? version : 2;
    s->pointer_manager = static_cast<zwlr_virtual_pointer_manager_v1*>(
        bind(&zwlr_virtual_pointer_manager_v1_interface, 2));
  }
}
void on_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener{on_global, on_global_remove};

// Makes the window's buffer at width x height, filled with its colour, in place of the one
// it had (which the compositor may go on showing until the next commit: its storage stays
// as it was).
bool make_window_buffer(State* s, int width, int height) {
  // Four bytes per pixel, so 320 x 200 takes 256000. Once the reader thread runs, the caller must
  // hold the mutex, because on_xdg_configure uses the buffer and the size that are replaced below.
  const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
  const int fd = memfd_create("test-window", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
    if (fd >= 0) close(fd);
    return false;
  }
  void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (memory == MAP_FAILED) {
    close(fd);
    return false;
  }
  auto* words = static_cast<uint32_t*>(memory);
  for (size_t i = 0; i < bytes / 4; ++i) words[i] = 0xff000000u | s->rgb;
  wl_shm_pool* pool = wl_shm_create_pool(s->shm, fd, static_cast<int32_t>(bytes));
  wl_buffer* buffer =
      wl_shm_pool_create_buffer(pool, 0, width, height, width * 4, WL_SHM_FORMAT_XRGB8888);
  // Pool and descriptor are no longer needed: the buffer keeps the pool's storage alive on the
  // compositor's side, libwayland duplicated the descriptor when the request was queued, and the
  // mapping here holds without it.
  wl_shm_pool_destroy(pool);
  close(fd);
  // The old buffer goes only now that the new one exists, so the failures above leave the window
  // with the buffer it had.
  if (s->buffer != nullptr) wl_buffer_destroy(s->buffer);
  if (s->memory != nullptr) munmap(s->memory, s->bytes);
  s->buffer = buffer;
  s->memory = memory;
  s->bytes = bytes;
  s->width = width;
  s->height = height;
  return true;
}

}  // namespace

// The body of the reader thread, which does all dispatching once open has started it.
// wl_display_prepare_read refuses while events are still queued, so those are dispatched first.
// Each successful prepare must be followed by either a read or a cancel, which the two branches
// after the poll provide.
void TestWindow::State::read_events() {
  while (!stop.load()) {
    while (wl_display_prepare_read(display) != 0) wl_display_dispatch_pending(display);
    // Sends what the handlers have queued, such as a pong or a configure's ack, before sleeping.
    // Otherwise both sides could wait for each other.
    wl_display_flush(display);
    pollfd fds[2] = {{wl_display_get_fd(display), POLLIN, 0}, {wake[0], POLLIN, 0}};
    // The limit of 100 ms makes the loop look at `stop` again even if no wake byte arrives.
    if (poll(fds, 2, 100) > 0 && (fds[0].revents & POLLIN) != 0) {
      if (wl_display_read_events(display) < 0) return;
    } else {
      // Taken on a timeout, a wake byte or a failed poll: the announced read is withdrawn, since a
      // read left pending would hold up others on this display.
      wl_display_cancel_read(display);
    }
    // The compositor has gone. The thread ends, the clicks recorded so far stay readable, and the
    // destructor still joins it.
    if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) return;
    if (wl_display_dispatch_pending(display) < 0) return;
  }
}

TestWindow::TestWindow() : state_(std::make_unique<State>()) {}

TestWindow::~TestWindow() {
  State& s = *state_;
  // The reader uses the display and the handlers use the state, so the thread must have ended
  // before anything below is destroyed.
  if (s.reader.joinable()) {
    s.stop = true;
    const char byte = 1;
    // A failed write needs no handling: the poll returns after 100 ms at the latest and the loop
    // then sees `stop`.
    if (write(s.wake[1], &byte, 1) < 0) {
    }
    s.reader.join();
  }
  for (int fd : s.wake) {
    if (fd >= 0) close(fd);
  }
  if (s.display != nullptr) {
    if (s.virtual_pointer) zwlr_virtual_pointer_v1_destroy(s.virtual_pointer);
    if (s.pointer_manager) zwlr_virtual_pointer_manager_v1_destroy(s.pointer_manager);
    if (s.pointer) wl_pointer_destroy(s.pointer);
    // xdg-shell requires this order: the toplevel, then the xdg_surface, then the wl_surface
    // beneath it.
    if (s.toplevel) xdg_toplevel_destroy(s.toplevel);
    if (s.xdg) xdg_surface_destroy(s.xdg);
    if (s.surface) wl_surface_destroy(s.surface);
    if (s.buffer) wl_buffer_destroy(s.buffer);
    if (s.wm_base) xdg_wm_base_destroy(s.wm_base);
    if (s.output) wl_output_destroy(s.output);
    if (s.seat) wl_seat_destroy(s.seat);
    if (s.shm) wl_shm_destroy(s.shm);
    if (s.compositor) wl_compositor_destroy(s.compositor);
    if (s.registry) wl_registry_destroy(s.registry);
    // Destroy requests are only queued until now, and disconnecting does not send them.
    wl_display_flush(s.display);
    wl_display_disconnect(s.display);
  }
  if (s.memory != nullptr) munmap(s.memory, s.bytes);
}

// Call once, after use_compositor. Returns true when the window has been configured and the seat
// has a pointer, so that click can be used at once. On false `why` is set, and the destructor
// releases whatever had been made.
bool TestWindow::open(int width, int height, uint32_t rgb, std::string* why) {
  State& s = *state_;
  s.width = width;
  s.height = height;
  s.display = wl_display_connect(nullptr);
  if (s.display == nullptr) {
    *why = "the test window cannot connect";
    return false;
  }
  s.registry = wl_display_get_registry(s.display);
  wl_registry_add_listener(s.registry, &kRegistryListener, &s);
  // Dispatched on the calling thread, which is allowed because the reader does not exist yet. When
  // it returns, the globals present at connection have been announced and bound.
  wl_display_roundtrip(s.display);
  if (!s.compositor || !s.shm || !s.seat || !s.output || !s.wm_base || !s.pointer_manager) {
    *why = "the compositor lacks a global the test window needs";
    return false;
  }
  // The virtual pointer gives the seat its pointer capability.
  s.virtual_pointer =
      s.pointer_manager_version >= 2
          ? zwlr_virtual_pointer_manager_v1_create_virtual_pointer_with_output(s.pointer_manager,
                                                                               s.seat, s.output)
          : zwlr_virtual_pointer_manager_v1_create_virtual_pointer(s.pointer_manager, s.seat);

  // Set first, because make_window_buffer fills the buffer with it.
  s.rgb = rgb;
  if (!make_window_buffer(&s, width, height)) {
    *why = "cannot make the window's buffer";
    return false;
  }

  s.surface = wl_compositor_create_surface(s.compositor);
  s.xdg = xdg_wm_base_get_xdg_surface(s.wm_base, s.surface);
  xdg_surface_add_listener(s.xdg, &kXdgSurfaceListener, &s);
  s.toplevel = xdg_surface_get_toplevel(s.xdg);
  xdg_toplevel_add_listener(s.toplevel, &kToplevelListener, &s);
  xdg_toplevel_set_title(s.toplevel, "background");
  // A fullscreen window starts at the output's corner, so when it has the output's size, the
  // positions in clicks() match those given to click.
  xdg_toplevel_set_fullscreen(s.toplevel, s.output);
  // This commit carries no buffer on purpose: it asks for the first configure, and a buffer
  // attached before that would be a protocol error.
  wl_surface_commit(s.surface);
  wl_display_flush(s.display);

  // Made before the thread starts, since the reader polls wake[0] from its first round on.
  if (pipe2(s.wake, O_CLOEXEC) != 0) {
    *why = "pipe2 failed";
    return false;
  }
  // The reference stays valid because State lives on the heap under state_, and the destructor
  // joins the thread before state_ is released.
  s.reader = std::thread([&s] { s.read_events(); });
  const bool ready = eventually(
      [&] {
        std::lock_guard<std::mutex> lock(s.mutex);
        return s.configured && s.has_pointer;
      },
      kReadyTimeoutMs);
  if (!ready) *why = "the test window was never configured, or the seat never got a pointer";
  return ready;
}

// The position is sent as a fraction of the window's size: in a 320 x 200 window, click(160, 50)
// lands halfway across and a quarter of the way down. True means the requests were sent, not that
// the click arrived; the caller has to wait for it to show in clicks().
bool TestWindow::click(int32_t x, int32_t y) {
  State& s = *state_;
  if (s.virtual_pointer == nullptr) return false;
  uint32_t t;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // The three steps use t, t + 1 and t + 2, so times keep rising across clicks: 10, 11, 12 for
    // the first and 20, 21, 22 for the second.
    t = s.time_ms += 10;
  }
  zwlr_virtual_pointer_v1_motion_absolute(s.virtual_pointer, t, static_cast<uint32_t>(x),
                                          static_cast<uint32_t>(y), static_cast<uint32_t>(s.width),
                                          static_cast<uint32_t>(s.height));
  // A frame closes a group of pointer events. The motion gets its own, so the pointer has arrived
  // before the press is handled.
  zwlr_virtual_pointer_v1_frame(s.virtual_pointer);
  zwlr_virtual_pointer_v1_button(s.virtual_pointer, t + 1, BTN_LEFT,
                                 WL_POINTER_BUTTON_STATE_PRESSED);
  zwlr_virtual_pointer_v1_frame(s.virtual_pointer);
  zwlr_virtual_pointer_v1_button(s.virtual_pointer, t + 2, BTN_LEFT,
                                 WL_POINTER_BUTTON_STATE_RELEASED);
  zwlr_virtual_pointer_v1_frame(s.virtual_pointer);
  return wl_display_flush(s.display) >= 0;
}

bool TestWindow::resize(int width, int height) {
  State& s = *state_;
  // Held from the swap to the commit, so that a configure on the reader thread neither attaches a
  // buffer that is being destroyed nor mixes its requests with these.
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.surface == nullptr || !make_window_buffer(&s, width, height)) return false;
  wl_surface_attach(s.surface, s.buffer, 0, 0);
  wl_surface_damage_buffer(s.surface, 0, 0, s.width, s.height);
  wl_surface_commit(s.surface);
  return wl_display_flush(s.display) >= 0;
}

// Commits the same buffer with full damage, which makes the compositor draw the window anew with
// unchanged contents. The surface is not checked for null, so open must have succeeded first.
bool TestWindow::repaint() {
  State& s = *state_;
  wl_surface_attach(s.surface, s.buffer, 0, 0);
  wl_surface_damage_buffer(s.surface, 0, 0, s.width, s.height);
  wl_surface_commit(s.surface);
  return wl_display_flush(s.display) >= 0;
}

// Gives a copy made under the lock, so the caller can go through it while the reader thread
// records more.
std::vector<Click> TestWindow::clicks() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->clicks;
}
