/*
 * Builds a simulated board out of umockdev device records, plain files under the bench's root
 * directory and in-memory models that answer ioctls. Setup methods return the board so that calls
 * chain, and a wrong setup aborts through fatal() instead of reporting an error. Input devices and
 * I2C adapters are built in a fixed order: umockdev record, model under State::mutex, then ioctl
 * handler. Module calls, refusals, attribute writes and removal marks go through files under the
 * root, where other processes can reach them, while I2C transfers and tallies stay in State and
 * are copied out under the mutex.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <cerrno>
#include <sstream>

#include "testbed/board_state.h"
#include "testbed/ioctl_handlers.h"
#include "testbed/records.h"
#include "testbed/testbed.h"

namespace testbed {

namespace {

constexpr int kInputMajor = 13;
constexpr int kFirstEventMinor = 64;  // evdev's minors start here
constexpr int kTerminalMajor = 4;     // umockdev backs major 4 with a terminal
constexpr int kI2cMajor = 89;
constexpr int kMiscMajor = 10;

// Aborts rather than throws, so no destructor runs and callers need no path for a half-built
// board. The flush comes first because abort() need not write out buffered streams.
[[noreturn]] void fatal(const std::string& message) {
  fprintf(stderr, "testbed: %s\n", message.c_str());
  fflush(stderr);
  abort();
}

// Matches whole path components: with dir "/dev", both "/dev" and "/dev/i2c-1" match, but
// "/device" does not, because the character after the prefix is 'i' and not '/'. path[n] is only
// looked at once the prefix has matched and the size differs from n, so it lies inside the string.
bool isUnder(const std::string& path, const char* dir) {
  const size_t n = strlen(dir);
  return path.compare(0, n, dir) == 0 && (path.size() == n || path[n] == '/');
}

// Creates every missing directory of `path` (a directory itself).
void makeDirs(const std::string& path) {
  // For "/dev/input" the first pass finds the slash at 4 and makes "/dev"; the second finds none,
  // so substr(0, npos) is the whole path and the loop ends after making it. mkdir results are
  // ignored because existing directories are the normal case; a directory that is really missing
  // shows up when something is created in it.
  for (size_t pos = 1; pos != std::string::npos;) {
    pos = path.find('/', pos + 1);
    mkdir(path.substr(0, pos).c_str(), 0755);
  }
}

void writeWhole(const std::string& path, const std::string& content) {
  makeDirs(path.substr(0, path.rfind('/')));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) fatal("cannot write " + path);
}

// A file that cannot be opened gives nullopt, an empty one gives an empty string. Streaming an
// empty buffer sets failbit on `text`, but str() still returns "", so the two cases stay apart.
std::optional<std::string> readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Appends a record line under the same lock the shim takes.
void appendLocked(const std::string& path, const std::string& line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) fatal("cannot open " + path);
  flock(fd, LOCK_EX);
  // The whole line goes out in one write on an O_APPEND descriptor. A short write counts as a
  // failure, since readRecords would take the cut line for a record with fewer fields. The lock is
  // released before the check so that fatal() is never reached while holding it.
  const ssize_t written = ::write(fd, line.data(), line.size());
  flock(fd, LOCK_UN);
  ::close(fd);
  if (written != static_cast<ssize_t>(line.size())) fatal("cannot write " + path);
}

std::string encodeField(const std::string& text) {
  // Room for each byte to become a three-character %XX escape, plus one byte more: a 4-character
  // name gets 13 bytes. The resize then cuts the buffer to the length that encode returns.
  std::string out(3 * text.size() + 1, '\0');
  out.resize(records::encode(text.data(), text.size(), out.data(), out.size()));
  return out;
}

std::string decodeField(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // "a%09b" gives 'a', a tab and 'b': at i = 1 the two digits are read and i moves to the last
    // of them, the loop's own step going past it. A '%' with fewer than two characters after it,
    // as in "50%", is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      const char hex[3] = {text[i + 1], text[i + 2], '\0'};
      out.push_back(static_cast<char>(strtol(hex, nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// A missing file means that nothing was recorded yet and yields no rows. Empty fields between two
// tabs are kept, but getline yields nothing after a final tab, so a record whose last field is
// empty comes back one field short. An empty line becomes a row without fields, so callers must
// check the size before indexing.
std::vector<std::vector<std::string>> readRecords(const std::string& path) {
  std::vector<std::vector<std::string>> rows;
  const auto text = readWhole(path);
  if (!text) return rows;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    std::string field;
    while (std::getline(parts, field, '\t')) fields.push_back(field);
    rows.push_back(fields);
  }
  return rows;
}

// Searches the libraries loaded in this process for the shim's marker symbol, so the answer
// reflects what was really loaded and not what the environment asks for.
bool shimLoaded() { return dlsym(RTLD_DEFAULT, "kestrel_testbed_shim_present") != nullptr; }

// umockdev's preload is named in LD_PRELOAD (its own check answers only
// once a bench exists).
bool umockdevPreloaded() {
  const char* preload = getenv("LD_PRELOAD");
  return preload != nullptr && strstr(preload, "libumockdev-preload.so") != nullptr;
}

// The file that marks the evdev node of /dev/input/event<n> removed, for
// the shim's reads and polls in every process.
std::string removedInputMark(const std::string& root, int eventNumber) {
  // The mark is named after major and minor, not after the node's path: event 3 becomes "13:67",
  // from 64 + 3.
  return root + records::kRemovedInputs + "/" + std::to_string(kInputMajor) + ":" +
         std::to_string(kFirstEventMinor + eventNumber);
}

std::string devName(const std::string& path) {
  // Strips the five characters of "/dev/", so "/dev/input/event3" becomes "input/event3", the form
  // the N: lines of the records need. "/dev" and "/dev/" name no entry and are refused by the
  // length test.
  if (!isUnder(path, "/dev") || path.size() <= 5) fatal("not a /dev path: " + path);
  return path.substr(5);
}

void addFromString(Board::State& state, const std::string& record) {
  GError* error = nullptr;
  if (!umockdev_testbed_add_from_string(state.bench, record.c_str(), &error)) {
    // The text is copied before g_error_free releases it, because fatal() prints it afterwards.
    const std::string why = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    fatal("umockdev refused the device record: " + why + "\n" + record);
  }
}

// The board end of `node`, made non-blocking so that a program that stops
// reading cannot stall the board (Terminal::write waits where it must).
int devFd(Board::State& state, const std::string& node) {
  const int fd = umockdev_testbed_get_dev_fd(state.bench, node.c_str());
  if (fd < 0) fatal("umockdev has no board end for " + node);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

}  // namespace

// ---------------------------------------------------------------------------

#if defined(__SANITIZE_THREAD__)
// umockdev hands work to its thread through GLib, whose locks are futexes
// ThreadSanitizer does not see; and its thread accepts the socket of each
// program that opens a node, which may get a descriptor number this thread
// has just closed, ordered by the kernel alone; its preload keeps its own
// records of open nodes under locks of its own. What it reports inside
// those libraries are such hand-overs, not races. The models' own state is
// guarded by State::mutex, which it does see.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
  // One suppression per line. A race report is dropped when its stack has a frame in one of these
  // libraries, so code of the testbed that is called back from them is covered as well.
  return "race:libumockdev.so\nrace:libumockdev-preload.so\nrace:libglib-2.0.so\n"
         "race:libgio-2.0.so\nrace:libgobject-2.0.so\n";
}
#endif

Board::Board() : state_(std::make_unique<State>()) {
  // Both preloads are checked before the bench is created, so a process started the wrong way ends
  // with a hint on how to run it and leaves no directory behind.
  if (!umockdevPreloaded()) {
    fatal("this process does not run under the umockdev preload (libumockdev-preload.so.0); "
          "run device tests through ctest or programs through kestrel-sim");
  }
  if (!shimLoaded()) {
    fatal("this process does not run under the testbed preload (libkestrel-testbed-preload.so)");
  }
  state_->bench = umockdev_testbed_new();
  // The caller owns the returned string, hence the copy into root_ before g_free.
  gchar* root = umockdev_testbed_get_root_dir(state_->bench);
  root_ = root;
  g_free(root);
  for (const char* dir : {"/dev", "/sys/devices/platform", "/proc", records::kDir,
                          records::kEvdevQueues, "/system"}) {
    makeDirs(root_ + dir);
  }
  // A bare newline stands for an empty kernel command line, so a program that reads the file finds
  // it even when cmdline() is never called.
  writeWhole(root_ + "/proc/cmdline", "\n");
}

Board::~Board() {
  // Handles first: they point into umockdev's descriptors.
  state_->terminals.clear();
  state_->inputs.clear();
  // Finalising the bench stops its ioctl thread and removes the directory;
  // the handlers go after it, when no thread can call them any more.
  g_object_unref(state_->bench);
  // The contexts given to the handlers are still in State here; they go only when state_ itself is
  // destroyed, after this body.
  for (UMockdevIoctlBase* handler : state_->handlers) g_object_unref(handler);
  state_->handlers.clear();
}

Board& Board::kestrelm() {
  gpsReceiver();
  accelerometerInput();
  kernelModuleFiles();
  eeprom(1);
  orientationAccelerometer(2);
  // This is only the text of /proc/bus/i2c. The adapters themselves come into being through
  // eeprom(1) and orientationAccelerometer(2) above, so a change of bus numbers has to be made in
  // both places.
  i2cBusList("i2c-1\ti2c       \tkestrelm i2c bus 1                   \tI2C adapter\n"
             "i2c-2\ti2c       \tkestrelm i2c bus 2                   \tI2C adapter\n");
  return *this;
}

// --- /proc -----------------------------------------------------------------

Board& Board::cmdline(const std::string& text) { return procFile("cmdline", text + "\n"); }

Board& Board::procFile(const std::string& relPath, const std::string& content) {
  writeWhole(root_ + "/proc/" + relPath, content);
  return *this;
}

Board& Board::i2cBusList(const std::string& text) { return procFile("bus/i2c", text); }

// --- /dev entries ----------------------------------------------------------

Board& Board::devFile(const std::string& path, const std::string& content) {
  // Called for its check alone: a path outside /dev is fatal before anything is written.
  devName(path);
  writeWhole(root_ + path, content);
  return *this;
}

Board& Board::devSymlink(const std::string& path, const std::string& target) {
  devName(path);
  const std::string host = root_ + path;
  makeDirs(host.substr(0, host.rfind('/')));
  // symlink() does not replace an existing entry, so the old one is removed first; that there is
  // none is fine, and the result is ignored. The target is stored as given, without the root in
  // front and without a check that it exists, which unopenableInput relies on.
  unlink(host.c_str());
  if (symlink(target.c_str(), host.c_str()) != 0) fatal("cannot create the link " + host);
  return *this;
}

Board& Board::devDirectory(const std::string& path) {
  devName(path);
  makeDirs(root_ + path);
  return *this;
}

// --- terminals -------------------------------------------------------------

Board& Board::gpsReceiver(const std::string& path) {
  const std::string name = devName(path);
  // A second call for the same path keeps the existing terminal and uses up no minor number.
  if (state_->terminals.count(path) != 0) return *this;
  const int minor = state_->nextTerminalMinor++;
  // The last path component names the device in sysfs. For a name without a slash rfind returns
  // npos, and npos + 1 wraps to 0, so the whole name is taken.
  std::string leaf = name.substr(name.rfind('/') + 1);
  addFromString(*state_, "P: /devices/platform/serial-" + leaf + "/tty/" + leaf + "\n" +
                             "N: " + name + "\n" + "E: DEVNAME=" + path + "\n" +
                             "E: SUBSYSTEM=tty\n" + "A: dev=" + std::to_string(kTerminalMajor) +
                             ":" + std::to_string(minor) + "\n");
  state_->terminals[path] = std::unique_ptr<Terminal>(new Terminal(path, devFd(*state_, path)));
  return *this;
}

// The map holds pointers, so the reference stays good while further terminals are added; it ends
// with the board.
Terminal& Board::terminal(const std::string& path) {
  auto it = state_->terminals.find(path);
  if (it == state_->terminals.end()) fatal("no terminal at " + path);
  return *it->second;
}

// --- input devices ---------------------------------------------------------

// The board's accelerometer driver is the platform device "accel", which
// registers its input device under itself, as the board's kernel does; the
// board's ueventd file hands the attributes of exactly these devices to the
// system user.
Board& Board::accelerometerInput(int eventNumber) {
  return addInputDevice("KESTRELSensor", eventNumber, "/sys/devices/platform/accel");
}

// Any other input device is none of the board's drivers: a virtual one, as
// a device made through uinput is.
Board& Board::inputDevice(const std::string& name, int eventNumber) {
  return addInputDevice(name, eventNumber, "/sys/devices/virtual");
}

Board& Board::addInputDevice(const std::string& name, int eventNumber, const std::string& parent) {
  if (eventNumber < 0) fatal("negative event number");
  const std::string n = std::to_string(eventNumber);
  const std::string node = "/dev/input/event" + n;
  if (state_->inputs.count(eventNumber) != 0) fatal(node + " exists already");
  const std::string dir = parent + "/input/input" + n;
  // Two records separated by a blank line: the input device with its attributes, then its event
  // node as a child. substr(4) drops "/sys", since P: paths start at "/devices". For event 3 under
  // the accelerometer's parent that is "/devices/platform/accel/input/input3", with "/event3"
  // added for the node.
  addFromString(*state_, "P: " + dir.substr(4) + "\n" + "E: SUBSYSTEM=input\n" +
                             "A: enable=0\nA: poll_delay=0\n\n" + "P: " + dir.substr(4) +
                             "/event" + n + "\n" + "N: input/event" + n + "\n" +
                             "E: DEVNAME=" + node + "\n" + "E: SUBSYSTEM=input\n" +
                             "A: dev=" + std::to_string(kInputMajor) + ":" +
                             std::to_string(kFirstEventMinor + eventNumber) + "\n" +
                             "L: device=../../input" + n + "\n");
  // The name as the kernel shows it, set verbatim (any characters).
  writeWhole(root_ + dir + "/name", name + "\n");
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->inputModels[eventNumber] = std::make_unique<InputModel>();
    state_->inputModels[eventNumber]->name = name;
  }
  auto ctx = std::make_unique<HandlerContext>(
      HandlerContext{state_.get(), -1, state_->inputModels[eventNumber].get()});
  if (!attachInputHandler(*state_, ctx.get(), node)) fatal("no ioctl model for " + node);
  // Moving the unique_ptr does not move the context, so the address given to attachInputHandler
  // stays valid for as long as State keeps it.
  state_->contexts.push_back(std::move(ctx));
  // The callbacks below capture raw pointers. Both State and the model live on the heap and
  // outlast the InputDevice, because the destructor clears `inputs` while State still exists.
  InputModel* model = state_->inputModels[eventNumber].get();
  State* state = state_.get();
  const std::string removalMark = removedInputMark(root_, eventNumber);
  state_->inputs[eventNumber] = std::unique_ptr<InputDevice>(new InputDevice(
      eventNumber, name, dir, root_, devFd(*state_, node), [state, model, removalMark](bool queued) {
        {
          // Removal takes three steps: the model is marked gone, the mark file is written with the
          // mutex released, and the clients are dropped last. The file holds kQueuedMark when
          // `queued` is set and is otherwise empty, its existence being the mark.
          std::lock_guard<std::mutex> lock(state->mutex);
          model->gone = true;
        }
        // Before the hang-up that wakes the readers, so that they find it.
        writeWhole(removalMark, queued ? records::kQueuedMark : "");
        std::lock_guard<std::mutex> lock(state->mutex);
        model->clients.clear();  // the board's ends of the queues: hang-up
      }));
  // Filtering and passing on happen under one lock, so neither the evdev state nor the list of
  // clients can change between the two. This callback and the two below take State::mutex, which
  // is not recursive, so they must not be called with it held.
  state_->inputs[eventNumber]->onEvents_ = [state, model](std::vector<input_event>& events) {
    std::lock_guard<std::mutex> lock(state->mutex);
    filterEvdevEvents(model->evdev, events);
    return passToClients(model->evdev, model->clients, events);
  };
  state_->inputs[eventNumber]->hasRoom_ = [state, model](size_t n) {
    // The answer holds only for the moment of the call, as the lock is released on return and the
    // clients may change after it.
    std::lock_guard<std::mutex> lock(state->mutex);
    return clientsHaveRoom(model->evdev, model->clients, n);
  };
  state_->inputs[eventNumber]->grabbed_ = [state, model] {
    std::lock_guard<std::mutex> lock(state->mutex);
    return grabHolder(model->evdev) != nullptr;
  };
  return *this;
}

// The link shows up in a listing of /dev/input, but opening it fails because its target does not
// exist. No InputDevice is created, so input() is fatal for this number.
Board& Board::unopenableInput(int eventNumber) {
  return devSymlink("/dev/input/event" + std::to_string(eventNumber),
                    "/nonexistent/kestrel-testbed-vanished-input");
}

InputDevice& Board::input(int eventNumber) {
  auto it = state_->inputs.find(eventNumber);
  if (it == state_->inputs.end()) fatal("no input device event" + std::to_string(eventNumber));
  return *it->second;
}

// --- kernel modules --------------------------------------------------------

std::string Board::moduleImage(const std::string& name) {
  // Opaque to its loader, like a real object file: binary, NULs included.
  static const char kHeader[] = "\x7f" "ELF\x01\x01\x01\0\0\0\0\0\0\0\0\0";
  // The explicit length keeps the NULs inside the header, where a plain const char* constructor
  // would stop at the first, and the - 1 leaves out the literal's own terminator. The literal is
  // split after \x7f because the 'E' that follows is a hex digit and would be read as part of the
  // escape.
  std::string image(kHeader, sizeof kHeader - 1);
  // Each tag ends in a NUL that is added as a char; written inside the literal it would be lost in
  // the conversion to std::string.
  image += std::string("vermagic=3.4.0 SMP preempt mod_unload ARMv7") + '\0';
  image += std::string(records::kNameTag) + name + '\0';
  image += std::string("license=GPL") + '\0';
  image.append(256, '\0');
  return image;
}

// Turns a file name into the name the kernel uses for the module: "pwm-tessel.ko" becomes
// "pwm_tessel". A name without the suffix only has its dashes replaced.
std::string Board::kernelModuleName(const std::string& fileName) {
  static const std::string kSuffix = ".ko";
  std::string name = fileName;
  if (name.size() >= kSuffix.size() &&
      name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
    name.resize(name.size() - kSuffix.size());
  }
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

const std::vector<std::string>& Board::kernelModuleFileNames() {
  static const std::vector<std::string> kFiles = {"pwm-tessel.ko", "pwm-ctrl.ko"};
  return kFiles;
}

Board& Board::kernelModuleFiles() {
  for (const std::string& file : kernelModuleFileNames()) {
    moduleFile(file, moduleImage(kernelModuleName(file)));
  }
  return *this;
}

Board& Board::moduleFile(const std::string& fileName, const std::string& content) {
  writeWhole(root_ + records::kSystemDir + "/lib/modules/" + fileName, content);
  return *this;
}

Board& Board::refuseModuleLoad(const std::string& name, int error) {
  // Refusals are appended, never replaced: a second call for the same name adds another line after
  // the first.
  appendLocked(root_ + records::kRefusals,
               "load\t" + encodeField(name) + "\t" + std::to_string(error) + "\n");
  return *this;
}

Board& Board::refuseModuleUnload(const std::string& name, int error) {
  appendLocked(root_ + records::kRefusals,
               "unload\t" + encodeField(name) + "\t" + std::to_string(error) + "\n");
  return *this;
}

Board& Board::moduleLoaded(const std::string& name) {
  // "present" stands for a module that was there from the start: isModuleLoaded counts it, while
  // kernelModuleCalls skips it because no program made a call. For the PWM module the attribute
  // files are written too, so calling this again sets them back to their initial value.
  appendLocked(root_ + records::kModules, "present\t" + encodeField(name) + "\n");
  if (name == records::kPwmModule) {
    for (const char* attribute : records::kPwmAttributes) {
      writeWhole(root_ + records::kPwmDir + "/" + attribute, records::kPwmInitialValue);
    }
  }
  return *this;
}

std::vector<KernelModuleCall> Board::kernelModuleCalls() const {
  std::vector<KernelModuleCall> calls;
  for (const auto& f : readRecords(root_ + records::kModules)) {
    KernelModuleCall c;
    // A row must have the exact number of fields for its operation; others, "present" rows among
    // them, are skipped. Empty params are no problem, since an empty field in the middle of a line
    // is kept. The row "unload, pwm_ctrl, 2048, 0, 0" gives flags 2048, result 0 and error 0.
    if (f.size() == 6 && f[0] == "load") {
      c.op = KernelModuleCall::Op::Load;
      c.name = decodeField(f[1]);
      c.params = decodeField(f[2]);
      c.imageBytes = std::stoul(f[3]);
      c.result = std::stol(f[4]);
      c.error = std::stoi(f[5]);
    } else if (f.size() == 5 && f[0] == "unload") {
      c.op = KernelModuleCall::Op::Unload;
      c.name = decodeField(f[1]);
      c.flags = static_cast<unsigned>(std::stoul(f[2]));
      c.result = std::stol(f[3]);
      c.error = std::stoi(f[4]);
    } else {
      continue;
    }
    calls.push_back(c);
  }
  return calls;
}

bool Board::isModuleLoaded(const std::string& name) const {
  // Replays the log in order, so the last effective record decides. Calls that failed change
  // nothing: "present", a successful unload and then a load with result -1 leave the module
  // unloaded.
  bool loaded = false;
  for (const auto& f : readRecords(root_ + records::kModules)) {
    if (f.size() < 2 || decodeField(f[1]) != name) continue;
    if (f[0] == "present") loaded = true;
    if (f[0] == "load" && f.size() == 6 && f[4] == "0") loaded = true;
    if (f[0] == "unload" && f.size() == 5 && f[3] == "0") loaded = false;
  }
  return loaded;
}

// --- I2C -------------------------------------------------------------------

Board& Board::i2cAdapter(int bus, I2cNode node) {
  if (bus < 0) fatal("negative bus number");
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // An adapter that exists is kept as it is, even when `node` asks for the other path style. The
    // chip methods rely on this and call here without knowing whether the bus was set up before.
    if (state_->adapters.count(bus) != 0) return *this;
  }
  const std::string n = std::to_string(bus);
  const std::string path = node == I2cNode::Dash ? "/dev/i2c-" + n : "/dev/i2c/" + n;
  // The bus number also serves as the minor number, so two buses cannot clash.
  addFromString(*state_, "P: /devices/platform/i2c-bus." + n + "/i2c-" + n + "/i2c-dev/i2c-" + n +
                             "\n" + "N: " + devName(path) + "\n" + "E: DEVNAME=" + path + "\n" +
                             "E: SUBSYSTEM=i2c-dev\n" + "A: dev=" + std::to_string(kI2cMajor) +
                             ":" + n + "\n" + "A: name=kestrelm i2c bus " + n + "\n");
  {
    // The adapter is entered in the map before the handler is attached, so an ioctl that arrives
    // straight away finds its bus.
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto adapter = std::make_unique<Adapter>();
    adapter->bus = bus;
    adapter->node = path;
    state_->adapters[bus] = std::move(adapter);
  }
  auto ctx = std::make_unique<HandlerContext>(HandlerContext{state_.get(), bus, nullptr});
  if (!attachI2cHandler(*state_, ctx.get(), path)) fatal("no ioctl model for " + path);
  state_->contexts.push_back(std::move(ctx));
  return *this;
}

Board& Board::i2cFunctionality(int bus, unsigned long functions) {
  i2cAdapter(bus);
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->adapters.at(bus)->functionality = functions;
  return *this;
}

Board& Board::eeprom(int bus, uint16_t address) {
  // Must come before the lock below, because i2cAdapter takes the same non-recursive mutex.
  i2cAdapter(bus);
  std::lock_guard<std::mutex> lock(state_->mutex);
  Adapter& adapter = *state_->adapters.at(bus);
  auto chip = std::make_unique<Eeprom24c256>(state_->writeCycle);
  // The bus's `wires` own the chip, and this map only keeps a typed pointer to it, taken before
  // the move empties `chip`. Erasing the address from the other map keeps it from being listed as
  // both kinds of chip; orientationAccelerometer does the same the other way round.
  adapter.eeproms[address] = chip.get();
  adapter.accelerometers.erase(address);
  adapter.wires.attach(address, std::move(chip));
  return *this;
}

Board& Board::eepromWriteCycle(std::chrono::microseconds cycle) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // Stored for EEPROMs added later, then applied to those already on a bus, so the order of this
  // call and eeprom() does not matter.
  state_->writeCycle = cycle;
  for (auto& [bus, adapter] : state_->adapters) {
    for (auto& [address, chip] : adapter->eeproms) chip->setWriteCycle(cycle);
  }
  return *this;
}

Board& Board::fillEeprom(int bus, const Bytes& contents, uint16_t address) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto it = state_->adapters.find(bus);
  // Unlike eeprom(), this creates nothing: the chip must be there already. eepromContents treats
  // the same case mildly and returns no bytes.
  if (it == state_->adapters.end() || it->second->eeproms.count(address) == 0) {
    fatal("no EEPROM on bus " + std::to_string(bus));
  }
  it->second->eeproms.at(address)->load(contents.data(), contents.size());
  return *this;
}

Bytes Board::eepromContents(int bus, uint16_t address) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto it = state_->adapters.find(bus);
  if (it == state_->adapters.end() || it->second->eeproms.count(address) == 0) return {};
  const auto& memory = it->second->eeproms.at(address)->contents();
  return Bytes(memory.begin(), memory.end());
}

Board& Board::orientationAccelerometer(int bus, uint8_t identity, uint16_t address) {
  i2cAdapter(bus);
  std::lock_guard<std::mutex> lock(state_->mutex);
  Adapter& adapter = *state_->adapters.at(bus);
  auto chip = std::make_unique<OrientationAccelerometer>(identity);
  adapter.accelerometers[address] = chip.get();
  adapter.eeproms.erase(address);
  adapter.wires.attach(address, std::move(chip));
  return *this;
}

Board& Board::tilt(int bus, int16_t x, int16_t y, int16_t z, uint16_t address) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto it = state_->adapters.find(bus);
  if (it == state_->adapters.end() || it->second->accelerometers.count(address) == 0) {
    fatal("no orientation accelerometer on bus " + std::to_string(bus));
  }
  it->second->accelerometers.at(address)->setAxes(x, y, z);
  return *this;
}

int Board::accelerometerRegister(int bus, uint8_t reg, uint16_t address) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto it = state_->adapters.find(bus);
  // -1 means that there is no such chip, where tilt() would abort.
  if (it == state_->adapters.end() || it->second->accelerometers.count(address) == 0) return -1;
  return it->second->accelerometers.at(address)->reg(reg);
}

Board& Board::notAnAdapter(const std::string& path) {
  // Shared by all boards of the process, so the number and the sysfs name built from it are not
  // used twice.
  static int nextMinor = 200;
  const std::string name = devName(path);
  // Only the record is added, with neither an Adapter nor an ioctl handler, so the methods that
  // take a bus number do not know this node.
  addFromString(*state_, "P: /devices/virtual/misc/not-i2c-" + std::to_string(nextMinor) + "\n" +
                             "N: " + name + "\n" + "E: DEVNAME=" + path + "\n" +
                             "E: SUBSYSTEM=misc\n" + "A: dev=" + std::to_string(kMiscMajor) +
                             ":" + std::to_string(nextMinor) + "\n");
  ++nextMinor;
  return *this;
}

Board& Board::failTransfers(int bus, unsigned count, int error) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto it = state_->adapters.find(bus);
  if (it == state_->adapters.end()) fatal("no I2C adapter for bus " + std::to_string(bus));
  it->second->failuresLeft = count;
  it->second->failureError = error;
  // Cleared so that a delay left by an earlier failTransfersAfter does not put off these failures.
  it->second->completionsBeforeFailure = 0;
  return *this;
}

Board& Board::failTransfersAfter(int bus, unsigned after, unsigned count, int error) {
  // Goes first because it resets the delay to 0 and aborts for an unknown bus, which makes the
  // at() below certain to succeed. With after = 2 and count = 3 the adapter ends up with two
  // completions to let through and three failures to come.
  failTransfers(bus, count, error);
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->adapters.at(bus)->completionsBeforeFailure = after;
  return *this;
}

Board& Board::refuseSelect(int bus, int error) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto it = state_->adapters.find(bus);
  if (it == state_->adapters.end()) fatal("no I2C adapter for bus " + std::to_string(bus));
  it->second->selectError = error;
  return *this;
}

std::vector<I2cTransfer> Board::i2cTransfers(int bus) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // A negative bus selects the transfers of all buses, in the order recorded.
  if (bus < 0) return state_->transfers;
  std::vector<I2cTransfer> some;
  for (const I2cTransfer& t : state_->transfers) {
    if (t.bus == bus) some.push_back(t);
  }
  return some;
}

void Board::clearI2cTransfers() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->transfers.clear();
  // The byte count belongs to the list just emptied and is reset with it. The limits set by
  // recordI2cTransfers stay in force.
  state_->transferBytes = 0;
  state_->tallies.clear();
}

Board& Board::recordI2cTransfers(size_t count, size_t bytes) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->transferLimit = count;
  state_->transferByteLimit = bytes;
  return *this;
}

std::map<int, I2cTally> Board::i2cTallies() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->tallies;
}

// --- files -----------------------------------------------------------------

std::set<int> Board::heldDescriptors() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  std::set<int> held;
  for (const auto& entry : state_->inputModels) {
    // The numbers are a snapshot: a client dropped after the lock is released closes its
    // descriptor, and the number may then be used for something else.
    for (const auto& client : entry.second->clients) held.insert(client->fd());
  }
  return held;
}

std::vector<AttributeWrite> Board::attributeWrites() const {
  std::vector<AttributeWrite> writes;
  for (const auto& f : readRecords(root_ + records::kAttributes)) {
    if (f.size() == 2) writes.push_back({decodeField(f[0]), decodeField(f[1])});
    // Writing an empty value leaves a line that ends in the tab, which readRecords returns as a
    // single field, so this is a real write and not a damaged record.
    if (f.size() == 1) writes.push_back({decodeField(f[0]), ""});
  }
  return writes;
}

// Maps a path as programs on the board see it to the file behind it: "/proc/cmdline" gets the root
// in front, while "/tmp/x" is returned unchanged and means the host's own file.
std::string Board::hostPath(const std::string& boardPath) const {
  for (const char* dir : {"/dev", "/sys", "/proc", "/system"}) {
    if (isUnder(boardPath, dir)) return root_ + boardPath;
  }
  return boardPath;
}

std::optional<std::string> Board::readFile(const std::string& boardPath) const {
  return readWhole(hostPath(boardPath));
}

// --- programs --------------------------------------------------------------

std::unique_ptr<Process> Board::start(const std::vector<std::string>& argv) {
  std::vector<std::string> env;
  // The child gets this process's whole environment as it is now, including the LD_PRELOAD that it
  // needs to see the board.
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  return Process::start(argv, env);
}

RunResult Board::run(const std::vector<std::string>& argv, const std::string& stdinText,
                     Millis timeout) {
  auto process = start(argv);
  if (!process) {
    RunResult r;
    r.err = "cannot start " + (argv.empty() ? std::string("(nothing)") : argv[0]) + ": " +
            strerror(errno) + "\n";
    return r;
  }
  // Nothing is written here. The text and the request to close the input afterwards are left on
  // the process for wait(), so both must be set before it is called.
  process->pendingIn_ = stdinText;
  process->closeInAfterPending_ = true;
  return process->wait(timeout);
}

std::string Board::systemPath(const std::string& rel) {
  return std::string(KESTREL_TESTBED_SYSTEM_DIR) + "/" + rel;
}

}  // namespace testbed
