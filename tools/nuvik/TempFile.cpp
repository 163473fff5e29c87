#include "TempFile.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

namespace NuvikCli {

TempFile::TempFile(std::filesystem::path target) : target_(std::move(target)) {
  // Hidden, in the same directory (so the rename stays on one file system), and
  // unique per process and call.
  static std::atomic<unsigned> counter{0};
  // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on a literal
  // followed by `+` and a temporary string.
  std::string name = ".";
  name.append(target_.filename().string())
      .append(".part-")
      .append(std::to_string(::getpid()))
      .append("-")
      .append(std::to_string(counter.fetch_add(1)));
  temp_ = target_.parent_path() / name;
}

TempFile::~TempFile() {
  if (!committed_) {
    std::error_code ignored;
    std::filesystem::remove(temp_, ignored);
  }
}

void TempFile::Commit(bool replace) {
  if (!replace) {
    // Atomic: a file that appeared under the target name meanwhile is never replaced.
    // File systems without the no-replace rename get a hard link, equally exclusive.
    if (::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) == 0) {
      committed_ = true;
      return;
    }
    if (errno == EINVAL || errno == ENOSYS) {
      if (::link(temp_.c_str(), target_.c_str()) == 0) {
        ::unlink(temp_.c_str());
        committed_ = true;
        return;
      }
    }
    const int error = errno;
    throw std::runtime_error(error == EEXIST ? target_.string() + " exists; it is not replaced"
                                             : "cannot rename " + temp_.string() + " to " + target_.string() +
                                                   ": " + std::strerror(error));
  }
  std::error_code error;
  std::filesystem::rename(temp_, target_, error);
  if (error) {
    throw std::runtime_error("cannot rename " + temp_.string() + " to " + target_.string() + ": " +
                             error.message());
  }
  committed_ = true;
}

}  // namespace NuvikCli
