// The lock of a checkpoint place, which orders the saves, the swaps and the
// readers of one place, across processes and hosts. Apart from the swap it
// serves: who waits for whom, and what a lock file deleted by hand does, read
// in one place.
#pragma once

#include <string>
#include <vector>
#include <sys/types.h>

namespace checkpoint_place {

// Ranges of the lock file, locked as open file description locks (like flock,
// they go with the process, whatever its pid namespace or host; unlike flock,
// a file can carry several). A save, and a recovery, hold SAVE for their whole
// run; a swap holds GATE and SWAP; a reader passes GATE and holds SWAP shared
// while it reads: a swap waits for the readers under way, and new readers wait
// for the swap instead of keeping it waiting.
//
// A lock file deleted (or replaced) by hand locks nothing for those who open
// the new one. Saves also exclude each other with a lock on the place's
// directory, which no file deleted in it lets go of; a swap locks the file it
// opened and the one the path names now, made again if need be; a reader
// checks after taking its lock, and after reading, that its file is still the
// one the path names, and reads again when it is not.
constexpr off_t SAVE_BYTE = 0, GATE_BYTE = 1, SWAP_BYTE = 2;

class place_lock {
  public:
    // The lock of the place `target`; a writer makes it when it is missing.
    place_lock(const std::string &target, bool writer);
    ~place_lock();
    place_lock(const place_lock &) = delete;
    place_lock &operator=(const place_lock &) = delete;

    bool opened() const { return fd_ >= 0; }
    int error() const { return error_; }
    const std::string &path() const { return path_; }
    void require() const;
    // Whether the file locked is the one the path names (it was not deleted or replaced).
    bool current() const;

    // A save's or a recovery's: SAVE, and the place's directory.
    void take_save();

    // A swap's: GATE and SWAP on the file it opened and on the one the path
    // names now, made again when it was deleted.
    void take_swap();
    void drop_swap();

    // Waits for the range, shared or exclusive.
    void take(off_t byte, bool exclusive);
    void drop(off_t byte);

  private:
    static bool there(const std::string &path);
    int open_writable();
    void take(int fd, off_t byte, bool exclusive);

    std::string target_, path_;
    int fd_ = -1, dir_fd_ = -1;
    std::vector<int> more_;  // the files a swap locked besides its own
    int error_ = 0;
};

}  // namespace checkpoint_place
