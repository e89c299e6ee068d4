#include "store/sqlite_file_locks.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace retrieval_engine::detail {
namespace {

// The commands exist since Linux 3.15; older C libraries lack the names.
#ifndef F_OFD_GETLK
#define F_OFD_GETLK 36
#define F_OFD_SETLK 37
#define F_OFD_SETLKW 38
#endif

using OpenCall = int (*)(const char*, int, int);
using CloseCall = int (*)(int);
using FcntlCall = int (*)(int, int, ...);

struct FileId {
    dev_t device;
    ino_t inode;
    bool operator==(const FileId& other) const noexcept { return device == other.device && inode == other.inode; }
};

struct FileIdHash {
    std::size_t operator()(const FileId& id) const noexcept {
        return std::hash<unsigned long long>()(static_cast<unsigned long long>(id.inode) * 31u +
                                               static_cast<unsigned long long>(id.device));
    }
};

/// A file the library has open: how many of its descriptors, and ours for the locks.
struct OpenFile {
    int descriptors = 0;
    int lock_fd = -1;           // opened on the first lock, closed with the last descriptor
    bool unroutable = false;    // no descriptor of our own could be opened: locks pass through
};

int OpenFileDescriptionCommand(int command) {
    switch (command) {
        case F_GETLK: return F_OFD_GETLK;
        case F_SETLK: return F_OFD_SETLK;
        case F_SETLKW: return F_OFD_SETLKW;
        default: return 0;
    }
}

/// The routing state. SQLite keeps calling through the routed functions until the
/// process ends, also while static objects are destroyed, so it is never destroyed.
class LockRouter {
public:
    int Install() {
        sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
        if (vfs == nullptr || vfs->iVersion < 3 || vfs->xGetSystemCall == nullptr ||
            std::string(vfs->zName).rfind("unix", 0) != 0) {
            return SQLITE_OK;  // not the unix VFS: nothing to route
        }
        if (!KernelHasOpenFileDescriptionLocks()) return SQLITE_OK;
        open_ = reinterpret_cast<OpenCall>(vfs->xGetSystemCall(vfs, "open"));
        close_ = reinterpret_cast<CloseCall>(vfs->xGetSystemCall(vfs, "close"));
        fcntl_ = reinterpret_cast<FcntlCall>(vfs->xGetSystemCall(vfs, "fcntl"));
        if (open_ == nullptr || close_ == nullptr || fcntl_ == nullptr) return SQLITE_OK;
        int rc = vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(&RoutedOpen));
        if (rc == SQLITE_OK) rc = vfs->xSetSystemCall(vfs, "close", reinterpret_cast<sqlite3_syscall_ptr>(&RoutedClose));
        if (rc == SQLITE_OK) rc = vfs->xSetSystemCall(vfs, "fcntl", reinterpret_cast<sqlite3_syscall_ptr>(&RoutedFcntl));
        if (rc != SQLITE_OK) {
            vfs->xSetSystemCall(vfs, nullptr, nullptr);  // every call back to SQLite's default
            return rc;
        }
        pthread_atfork(&BeforeFork, &AfterForkInParent, &AfterForkInChild);
        active_.store(true);
        return SQLITE_OK;
    }

    bool active() const noexcept { return active_.load(); }

    // The routed calls return to SQLite's C code: no exception may leave them.

    int Open(const char* path, int flags, int mode) noexcept {
        const int fd = open_(path, flags, mode);
        struct stat status;
        if (fd >= 0 && fstat(fd, &status) == 0) {
            const FileId id{status.st_dev, status.st_ino};
            try {
                std::lock_guard<std::mutex> guard(mutex_);
                file_of_fd_[fd] = id;
                ++files_[id].descriptors;
            } catch (...) {
                close_(fd);  // untracked, its locks could not be routed: fail the open instead
                errno = ENOMEM;
                return -1;
            }
        }
        return fd;
    }

    int Close(int fd) noexcept {
        int lock_fd = -1;
        {
            std::lock_guard<std::mutex> guard(mutex_);  // erasing allocates nothing
            const auto known = file_of_fd_.find(fd);
            if (known != file_of_fd_.end()) {
                const auto file = files_.find(known->second);
                if (file != files_.end() && --file->second.descriptors == 0) {
                    lock_fd = file->second.lock_fd;
                    files_.erase(file);
                }
                file_of_fd_.erase(known);
            }
        }
        // The library closes a file's last descriptor only when it holds no lock on it.
        if (lock_fd >= 0) close_(lock_fd);
        return close_(fd);
    }

    int Fcntl(int fd, int command, void* argument) noexcept {
        const int routed_command = OpenFileDescriptionCommand(command);
        if (routed_command == 0) return fcntl_(fd, command, argument);
        int lock_fd;
        try {
            lock_fd = LockDescriptor(fd);
        } catch (...) {
            errno = ENOMEM;  // SQLite reports a failed lock
            return -1;
        }
        if (lock_fd < 0) return fcntl_(fd, command, argument);
        auto* lock = static_cast<struct flock*>(argument);
        lock->l_pid = 0;  // required of open file description locks
        return fcntl_(lock_fd, routed_command, lock);
    }

private:
    static int RoutedOpen(const char* path, int flags, int mode);
    static void BeforeFork();
    static void AfterForkInParent();
    static void AfterForkInChild();
    static int RoutedClose(int fd);
    static int RoutedFcntl(int fd, int command, ...);

    /// Whether this kernel has open file description locks (and /proc/self/fd, through
    /// which a file's own lock descriptor is opened).
    static bool KernelHasOpenFileDescriptionLocks() {
        const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        struct flock probe = {};
        probe.l_type = F_RDLCK;
        probe.l_whence = SEEK_SET;
        const bool supported = ::fcntl(fd, F_OFD_GETLK, &probe) == 0;
        ::close(fd);
        return supported;
    }

    /// The descriptor the locks on `fd`'s file go through, opened on first use; -1 to
    /// pass the call through (a descriptor the library did not open through Open(), or
    /// a file no descriptor of our own could be opened for).
    int LockDescriptor(int fd) {
        std::lock_guard<std::mutex> guard(mutex_);
        const auto known = file_of_fd_.find(fd);
        if (known == file_of_fd_.end()) return -1;
        OpenFile& file = files_[known->second];
        if (file.lock_fd < 0 && !file.unroutable) {
            // A new open file description of the same file (not a dup, which would share
            // the library's own), writable when the file is, so that write locks work.
            const std::string self = "/proc/self/fd/" + std::to_string(fd);
            int opened = open_(self.c_str(), O_RDWR | O_CLOEXEC, 0);
            if (opened < 0) opened = open_(self.c_str(), O_RDONLY | O_CLOEXEC, 0);
            struct stat status;
            if (opened >= 0 && fstat(opened, &status) == 0 && FileId{status.st_dev, status.st_ino} == known->second) {
                file.lock_fd = opened;
            } else {
                if (opened >= 0) close_(opened);
                file.unroutable = true;
            }
        }
        return file.lock_fd;
    }

    OpenCall open_ = nullptr;
    CloseCall close_ = nullptr;
    FcntlCall fcntl_ = nullptr;
    std::atomic<bool> active_{false};
    std::mutex mutex_;
    std::unordered_map<int, FileId> file_of_fd_;
    std::unordered_map<FileId, OpenFile, FileIdHash> files_;
};

LockRouter& Router() {
    static LockRouter* const router = std::make_unique<LockRouter>().release();
    return *router;
}

void LockRouter::BeforeFork() { Router().mutex_.lock(); }

void LockRouter::AfterForkInParent() { Router().mutex_.unlock(); }

/// A forked child shares the parent's lock descriptors, and so its locks: it closes
/// its copies (the parent's locks stay) and starts afresh.
void LockRouter::AfterForkInChild() {
    LockRouter& router = Router();
    for (const auto& entry : router.files_) {
        if (entry.second.lock_fd >= 0) router.close_(entry.second.lock_fd);
    }
    router.files_.clear();
    router.file_of_fd_.clear();
    router.mutex_.unlock();
}

int LockRouter::RoutedOpen(const char* path, int flags, int mode) { return Router().Open(path, flags, mode); }

int LockRouter::RoutedClose(int fd) { return Router().Close(fd); }

int LockRouter::RoutedFcntl(int fd, int command, ...) {
    // Like the C library's own fcntl: the one optional argument, read as a pointer.
    va_list arguments;
    va_start(arguments, command);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    return Router().Fcntl(fd, command, argument);
}

}  // namespace

int SqliteFileLocks::Install() noexcept {
    static std::once_flag once;
    static int result = SQLITE_OK;
    try {
        std::call_once(once, [] { result = Router().Install(); });
    } catch (...) {
        return SQLITE_NOMEM;
    }
    return result;
}

bool SqliteFileLocks::Active() noexcept { return Router().active(); }

}  // namespace retrieval_engine::detail

#if defined(QUILLFEN_BUNDLED_SQLITE)
/// Called by the compiled-in SQLite's initialisation (SQLITE_EXTRA_INIT_MUTEXED),
/// before any connection opens a file.
extern "C" __attribute__((visibility("hidden"))) int quillfen_sqlite_extra_init(const char*) {
    return retrieval_engine::detail::SqliteFileLocks::Install();
}
#endif
