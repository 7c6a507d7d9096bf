#include "outbound/flow_file.h"

#include <cerrno>

#include "support/platform.h"

namespace ulvane::bso {

namespace {

// A flow file is a short list of names; one beyond this is not ours to parse.
constexpr int64_t kMaxFlowFile = 16 * 1024 * 1024;

bool is_action(char c) { return c == '^' || c == '#' || c == '~' || c == '-' || c == '!' || c == '@'; }

}  // namespace

std::string flow_line(FlowAction action, std::string_view path) {
  if (path.empty() || path.front() != '/') return std::string();
  if (path.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return std::string();
  std::string line;
  if (action == FlowAction::kDelete) line += '^';
  if (action == FlowAction::kTruncate) line += '#';
  line.append(path);
  return line;
}

FlowResult append_flow_line(const BusyLock& lock, const std::string& flow_path, FlowAction action,
                            std::string_view path, bool sync) {
  FlowResult result;
  if (!lock.held()) {
    result.status = FlowStatus::kNotLocked;
    return result;
  }
  std::string line = flow_line(action, path);
  if (line.empty()) {
    result.status = FlowStatus::kBadPath;
    return result;
  }
  line += '\n';
  // A last line cut short (a crash of whoever wrote it) must not swallow ours.
  platform::FileError why = platform::FileError::kNone;
  int fd = platform::open_file(flow_path.c_str(), platform::FileOpen::kReadOnly, &why);
  if (fd >= 0) {
    int64_t size = platform::file_size(fd);
    char last = '\n';
    if (size > 0 && platform::read_at(fd, static_cast<uint64_t>(size - 1), &last, 1) != 1) last = '\n';
    platform::close_file(fd);
    if (last != '\n') line.insert(line.begin(), '\n');
  } else if (why != platform::FileError::kMissing) {
    result.status = FlowStatus::kFailed;
    result.error = errno;
    return result;
  }
  if (!platform::append_to_file(flow_path.c_str(), line.data(), line.size(), sync)) {
    result.status = FlowStatus::kFailed;
    result.error = errno;
  }
  return result;
}

bool flow_lists(const std::string& flow_path, std::string_view path, bool& listed, int* error) {
  listed = false;
  platform::FileError why = platform::FileError::kNone;
  int fd = platform::open_file(flow_path.c_str(), platform::FileOpen::kReadOnly, &why);
  if (fd < 0) {
    if (why == platform::FileError::kMissing) return true;
    if (error) *error = errno;
    return false;
  }
  int64_t size = platform::file_size(fd);
  if (size < 0 || size > kMaxFlowFile) {
    if (error) *error = size < 0 ? errno : EFBIG;
    platform::close_file(fd);
    return false;
  }
  std::string text(static_cast<size_t>(size), '\0');
  int64_t n = platform::read_at(fd, 0, text.data(), text.size());
  int saved = errno;
  platform::close_file(fd);
  if (n < 0) {
    if (error) *error = saved;
    return false;
  }
  text.resize(static_cast<size_t>(n));
  size_t at = 0;
  while (at < text.size() && !listed) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '~') continue;
    if (is_action(line.front())) line.remove_prefix(1);
    listed = line == path;
  }
  return true;
}

}  // namespace ulvane::bso
