/*
 * Turns paths into flow file lines and lines back into paths. append_flow_line has flow_line form
 * the text, looks at the file's last byte, then appends with one call. read_flow_file goes the
 * other way, stripping the action character and collecting bare paths in a Listed, which
 * read_flow_files fills flavour by flavour. Only the append checks the lock; the readers take
 * none, so holding it is up to their caller.
 */
#include "outbound/flow_file.h"

#include <algorithm>
#include <cerrno>

#include "support/platform.h"

namespace ulvane::bso {

namespace {

// A flow file is a short list of names; one beyond this is not ours to parse.
constexpr int64_t kMaxFlowFile = 16 * 1024 * 1024;

// Wider than what flow_line writes ("^" and "#"), since other programs add lines too.
bool is_action(char c) { return c == '^' || c == '#' || c == '~' || c == '-' || c == '!' || c == '@'; }

FlowResult failed(FlowStatus status, int error) {
  FlowResult result;
  result.status = status;
  result.error = error;
  return result;
}

// An open that refused a symbolic link, or failed otherwise.
FlowResult open_failure(platform::FileError why, int error) {
  return why == platform::FileError::kLink ? failed(FlowStatus::kLink, error) : failed(FlowStatus::kFailed, error);
}

}  // namespace

std::string flow_line(FlowAction action, std::string_view path) {
  if (path.empty() || path.front() != '/') return std::string();
  // The explicit length 3 keeps the NUL in the set; without it the view would end before the NUL.
  if (path.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return std::string();
  std::string line;
  if (action == FlowAction::kDelete) line += '^';
  if (action == FlowAction::kTruncate) line += '#';
  line.append(path);
  return line;
}

FlowResult append_flow_line(const BusyLock& lock, const std::string& flow_path, FlowAction action,
                            std::string_view path, bool sync) {
  if (!lock.held()) return failed(FlowStatus::kNotLocked, 0);
  std::string line = flow_line(action, path);
  if (line.empty()) return failed(FlowStatus::kBadPath, 0);
  line += '\n';
  // A last line cut short (a crash of whoever wrote it) must not swallow ours.
  platform::FileError why = platform::FileError::kNone;
  int fd = platform::open_file(flow_path.c_str(), platform::FileOpen::kReadOnly, &why, platform::Links::kRefuse);
  if (fd >= 0) {
    int64_t size = platform::file_size(fd);
    char last = '\n';
    if (size > 0 && platform::read_at(fd, static_cast<uint64_t>(size - 1), &last, 1) != 1) last = '\n';
    platform::close_file(fd);
    // After a file ending in "#/out/a", the text becomes "\n#/out/b\n", still one append.
    if (last != '\n') line.insert(line.begin(), '\n');
  } else if (why != platform::FileError::kMissing) {
    return open_failure(why, errno);
  }
  if (!platform::append_to_file(flow_path.c_str(), line.data(), line.size(), sync)) {
    // A link made since the look above is refused here as well.
    return failed(errno == ELOOP ? FlowStatus::kLink : FlowStatus::kFailed, errno);
  }
  return FlowResult{};
}

bool Listed::lists(std::string_view path) const {
  // Compares byte for byte, so another spelling of the same file does not match.
  return std::find(paths.begin(), paths.end(), path) != paths.end();
}

FlowResult read_flow_file(const std::string& flow_path, Listed& listed) {
  platform::FileError why = platform::FileError::kNone;
  int fd = platform::open_file(flow_path.c_str(), platform::FileOpen::kReadOnly, &why, platform::Links::kRefuse);
  if (fd < 0) return why == platform::FileError::kMissing ? FlowResult{} : open_failure(why, errno);
  platform::UniqueFd file(fd);
  int64_t size = platform::file_size(fd);
  // The size is checked before the buffer is allocated; a file over the limit reports EFBIG, as no
  // system call failed.
  if (size < 0 || size > kMaxFlowFile) return failed(FlowStatus::kFailed, size < 0 ? errno : EFBIG);
  std::string text(static_cast<size_t>(size), '\0');
  int64_t n = platform::read_at(fd, 0, text.data(), text.size());
  if (n < 0) return failed(FlowStatus::kFailed, errno);
  // A short read would otherwise leave NULs at the end, to be parsed as a path.
  text.resize(static_cast<size_t>(n));
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // A last line without a line feed still counts; at then passes the end and the loop stops.
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '~') continue;
    // "#/out/a" is listed as "/out/a", the form lists() is asked for.
    if (is_action(line.front())) line.remove_prefix(1);
    listed.paths.emplace_back(line);
  }
  return FlowResult{};
}

FlowResult read_flow_files(const Place& place, Listed& listed, std::string* failed_flow) {
  for (Flavour f : kAllFlavours) {
    std::string flow = flow_name(place, f);
    // On failure, listed keeps what earlier flavours added, so it is complete only after kDone.
    FlowResult r = read_flow_file(flow, listed);
    if (r.status != FlowStatus::kDone) {
      if (failed_flow) *failed_flow = flow;
      return r;
    }
  }
  return FlowResult{};
}

}  // namespace ulvane::bso
