// The lock of a checkpoint place (see checkpoint_lock.hpp).
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "checkpoint_lock.hpp"
#include "checkpoint_place.hpp"

namespace checkpoint_place {

namespace {

// Whether `fd` is the file `path` names.
bool names(int fd, const std::string &path) {
    struct stat ours, there;
    // A closed or invalid fd fails fstat and gives false, as does a path that no longer exists.
    return ::fstat(fd, &ours) == 0 && ::lstat(path.c_str(), &there) == 0 && ours.st_dev == there.st_dev &&
           ours.st_ino == there.st_ino;
}

}  // namespace

place_lock::place_lock(const std::string &target, bool writer) : target_(target), path_(in(target, LOCK_FILE)) {
    if (writer) {
        // A writer creates the file; a reader only opens an existing one, without following a
        // link, and keeps errno in error_ for require().
        fd_ = open_writable();
    } else {
        fd_ = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    error_ = fd_ < 0 ? errno : 0;
}

place_lock::~place_lock() {
    for (int fd : more_) ::close(fd);
    // Closing the descriptions lets go of their open file description locks, the extra ones first.
    if (fd_ >= 0) ::close(fd_);  // lets go of every range
    if (dir_fd_ >= 0) ::close(dir_fd_);
}

void place_lock::require() const {
    if (fd_ < 0) raise_errno(error_, path_);
}

bool place_lock::current() const { return names(fd_, path_); }

void place_lock::take_save() {
    // If the directory cannot be opened, only the file's SAVE range excludes other saves.
    dir_fd_ = ::open(target_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Where directories take no flock (NFS emulates it with write locks), the file alone excludes.
    if (dir_fd_ >= 0 && ::flock(dir_fd_, LOCK_EX | LOCK_NB) != 0) {
        // A held lock is waited for with the GIL released; EINTR retries once pending Python
        // signals have been handled.
        for (int err = errno; err == EWOULDBLOCK || err == EINTR;) {
            int rc;
            {
                py::gil_scoped_release released;
                rc = ::flock(dir_fd_, LOCK_EX);
                err = rc == 0 ? 0 : errno;
            }
            if (rc == 0) break;
            if (err == EINTR && PyErr_CheckSignals() != 0) throw py::error_already_set();
        }
    }
    take(fd_, SAVE_BYTE, true);
}

void place_lock::take_swap() {
    take(fd_, GATE_BYTE, true);
    take(fd_, SWAP_BYTE, true);
    // Repeats until the last file locked is the one the path names, locking each replacement, made
    // again by open_writable when deleted, on both ranges.
    for (int last = fd_; !names(last, path_);) {
        last = open_writable();
        if (last < 0) raise_errno(errno, path_);
        more_.push_back(last);
        take(last, GATE_BYTE, true);
        take(last, SWAP_BYTE, true);
    }
}

void place_lock::drop_swap() {
    for (int fd : more_) ::close(fd);
    more_.clear();
    drop(SWAP_BYTE);
    drop(GATE_BYTE);
    // The file is made again so that readers arriving later find one to lock.
    if (!there(path_)) {  // deleted meanwhile: readers lock again
        int fd = open_writable();
        if (fd >= 0) ::close(fd);
    }
}

void place_lock::take(off_t byte, bool exclusive) { take(fd_, byte, exclusive); }

void place_lock::drop(off_t byte) {
    struct flock fl {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    ::fcntl(fd_, F_OFD_SETLK, &fl);
}

bool place_lock::there(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

int place_lock::open_writable() {
    std::string refused;
    int fd = open_regular(path_, O_RDWR | O_CREAT, refused);
    if (fd < 0 && !refused.empty())
        orvanta::raise(PyExc_OSError, "Cannot lock the checkpoint: '" + path_ + "' is " + refused +
                                          ", not a regular file. Remove it: the package keeps its lock there");
    return fd;
}

void place_lock::take(int fd, off_t byte, bool exclusive) {
    struct flock fl {};
    fl.l_type = exclusive ? F_WRLCK : F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    // Free (the usual case): taken without letting go of the GIL, which
    // the threads of a Ray driver would keep for milliseconds.
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return;
    // EAGAIN, EACCES and EINTR mean the range is busy; any other error raises at once.
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) raise_errno(errno, path_);
    for (;;) {
        int rc, err;
        {
            py::gil_scoped_release released;
            // Blocks for the range with the GIL released; an EINTR loops only after the Python
            // signal check passes.
            rc = ::fcntl(fd, F_OFD_SETLKW, &fl);
            err = errno;
        }
        if (rc == 0) return;
        if (err != EINTR) raise_errno(err, path_);
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
}

}  // namespace checkpoint_place
