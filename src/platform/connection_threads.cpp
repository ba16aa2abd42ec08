#include "platform/connection_threads.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/context.h"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace velkor::platform::detail {
namespace {

#ifndef _WIN32
// How much of a plain request's header the room looks at: past it, the rest is
// read on a thread, under the header's deadline all the same.
constexpr std::size_t peekedHeader = 16 * 1024;

// Whether the bytes waiting on sock, looked at without taking them, hold a whole
// header (or as much as the room looks at, or the connection's end); when not,
// poll reports sock again only once more bytes have come.
bool headerArrived(socket_t sock) {
    static thread_local std::string seen(peekedHeader, '\0'); // the watcher's alone
    const auto got = ::recv(sock, seen.data(), seen.size(), MSG_PEEK | MSG_DONTWAIT);
    if (got <= 0) return true; // its end, or an error: the thread sees it
    const auto bytes = static_cast<std::size_t>(got);
    const bool whole = bytes == seen.size() || std::string_view(seen.data(), bytes).find("\r\n\r\n") != std::string_view::npos;
    const int wake = whole ? 1 : static_cast<int>(bytes) + 1;
    (void)::setsockopt(sock, SOL_SOCKET, SO_RCVLOWAT, &wake, sizeof wake); // back to 1 before a thread reads
    return whole;
}

// Connections that have not sent a whole header yet, watched together by one
// thread: a silent or slow connection costs a socket here, not a thread, so
// thousands of them cannot keep a real request waiting for a free thread. A plain
// connection's header is looked at where it waits; a TLS one's is read by its own
// Advance (handshake and all). Once whole it is handed to handOver (a plain one's
// end too); silence for the limit, or a header not whole within headerLimit of its
// first byte (or the Advance's own time), closes it. POSIX only: the Windows build
// serves the loopback page of one user.
class WaitingRoom {
public:
    // Serves the connection (and closes it), given the time of its first byte.
    using Job = std::function<void(Clock::time_point firstByte)>;

    WaitingRoom(Clock::duration limit, Clock::duration headerLimit,
                std::function<void(Job, Clock::time_point)> handOver)
        : limit_(limit), headerLimit_(headerLimit), handOver_(std::move(handOver)) {
        if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
        try {
            watcher_ = std::thread([this] { watch(); });
        } catch (const std::system_error&) {
            closeWake(); // no room: connections are served at once, as before
        }
    }
    ~WaitingRoom() { close(); }
    WaitingRoom(const WaitingRoom&) = delete;
    WaitingRoom& operator=(const WaitingRoom&) = delete;

    // Takes sock and serve (with advance, when given) unless the room is shut;
    // false: serve it now.
    bool park(socket_t sock, Job serve, Advance advance) {
        std::lock_guard lock(mutex_);
        if (!watcher_.joinable() || closing_) return false;
        arrivals_.push_back({sock, Clock::now() + limit_, std::move(serve), std::move(advance)});
        wakeUp();
        return true;
    }

    // Closes every waiting connection and ends the watcher.
    void close() {
        {
            std::lock_guard lock(mutex_);
            if (closing_) return;
            closing_ = true;
            wakeUp();
        }
        if (watcher_.joinable()) watcher_.join();
        for (auto& guest : arrivals_) dismiss(guest.sock);
        arrivals_.clear();
        closeWake();
    }

private:
    struct Guest {
        socket_t sock;
        Clock::time_point until;
        Job serve;
        Advance advance;
        std::optional<Clock::time_point> firstByte;
        short events = POLLIN; // what it waits for
        // The Advance's own time, for the step it is at: a handshake's limit ends
        // with the handshake.
        Clock::time_point stepUntil = Clock::time_point::max();

        [[nodiscard]] Clock::time_point leaves() const { return std::min(until, stepUntil); }
    };

    static void dismiss(socket_t sock) {
        httplib::detail::shutdown_socket(sock);
        httplib::detail::close_socket(sock);
    }

    void wakeUp() {
        const char byte = 1;
        (void)!::write(wake_[1], &byte, 1); // a full pipe already wakes the watcher
    }

    void closeWake() {
        for (int& fd : wake_) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    }

    // Whether to go on: false once the room closes. Takes new arrivals in.
    bool admitArrivals(std::vector<Guest>& guests) {
        std::lock_guard lock(mutex_);
        if (closing_) return false;
        for (auto& guest : arrivals_) guests.push_back(std::move(guest));
        arrivals_.clear();
        return true;
    }

    void watch() {
        std::vector<Guest> guests;
        std::vector<pollfd> fds;
        while (admitArrivals(guests)) {
            fds.assign(1, pollfd{wake_[0], POLLIN, 0});
            auto next = Clock::now() + limit_;
            for (const auto& guest : guests) {
                fds.push_back(pollfd{guest.sock, static_cast<short>(guest.events | POLLRDHUP), 0});
                next = std::min(next, guest.leaves());
            }
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
            (void)::poll(fds.data(), fds.size(), static_cast<int>(std::max<std::int64_t>(wait, 0)));
            char drained[64];
            while (::read(wake_[0], drained, sizeof drained) > 0) {
            }
            seeOff(guests, fds);
        }
        for (auto& guest : guests) dismiss(guest.sock);
    }

    // Hands over the guests that are ready (or hung up), closes those whose time is up.
    void seeOff(std::vector<Guest>& guests, const std::vector<pollfd>& fds) {
        const auto now = Clock::now();
        std::vector<Guest> staying;
        for (std::size_t i = 0; i < guests.size(); ++i) {
            auto& guest = guests[i];
            const auto verdict = fds[i + 1].revents != 0 ? see(guest, fds[i + 1].revents, now) : Verdict::stays;
            if (verdict == Verdict::goes) handOver_(std::move(guest.serve), *guest.firstByte);
            else if (verdict == Verdict::dismissed || now >= guest.leaves()) dismiss(guest.sock);
            else staying.push_back(std::move(guest));
        }
        guests.swap(staying);
    }

    enum class Verdict { stays, goes, dismissed };

    // What becomes of a guest that poll reported; the first bytes start the
    // header's own limit. A plain one that has hung up goes at once: poll would
    // report its end again and again, whatever the low-water mark.
    Verdict see(Guest& guest, short events, Clock::time_point now) const {
        if (!guest.firstByte) {
            guest.firstByte = now;
            guest.until = std::min(guest.until, now + headerLimit_);
        }
        const bool ended = (events & (POLLHUP | POLLERR | POLLRDHUP)) != 0;
        if (!guest.advance) return ended || headerArrived(guest.sock) ? Verdict::goes : Verdict::stays;
        return advance(guest, ended);
    }

    // One that has hung up without a whole header is let go: what it waits for
    // would never come, and poll would report its end again and again.
    static Verdict advance(Guest& guest, bool ended) {
        const auto step = guest.advance(*guest.firstByte);
        guest.stepUntil = step.until;
        switch (step.progress) {
        case Progress::whole: return Verdict::goes;
        case Progress::wantRead: guest.events = POLLIN; break;
        case Progress::wantWrite: guest.events = POLLOUT; break;
        case Progress::failed: return Verdict::dismissed;
        }
        return ended ? Verdict::dismissed : Verdict::stays;
    }

    const Clock::duration limit_;
    const Clock::duration headerLimit_;
    const std::function<void(Job, Clock::time_point)> handOver_;
    int wake_[2] = {-1, -1};
    std::mutex mutex_; // never held while handOver_ takes the threads' own
    std::vector<Guest> arrivals_;
    bool closing_ = false;
    std::thread watcher_;
};
#endif

// Counts the open connections, in all and per peer address, and turns away the
// newest past either bound. A connection holds its place (Place) until whatever
// serves it, or the room that parks it, lets it go.
class Doorkeeper {
public:
    Doorkeeper(std::size_t perAddress, std::size_t open, std::shared_ptr<std::atomic<std::size_t>> openNow)
        : perAddress_(perAddress), open_(open), openNow_(std::move(openNow)) {}

    class Place {
    public:
        Place(Doorkeeper& keeper, std::string address) : keeper_(keeper), address_(std::move(address)) {}
        ~Place() { keeper_.leave(address_); }
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;

    private:
        Doorkeeper& keeper_;
        std::string address_;
    };

    // Null when sock's address (or the whole server) has no room left for it.
    std::shared_ptr<Place> enter(socket_t sock) {
        std::string address;
        int port = 0;
        httplib::detail::get_remote_ip_and_port(sock, address, port);
        std::lock_guard lock(mutex_); // taken alone, never with another
        if (total_ >= open_) return nullptr;
        auto& mine = perAddress_ == 0 ? unbounded_ : byAddress_[address];
        if (perAddress_ != 0 && mine >= perAddress_) return nullptr;
        ++mine;
        ++total_;
        if (openNow_) openNow_->store(total_, std::memory_order_relaxed);
        return std::make_shared<Place>(*this, perAddress_ == 0 ? std::string() : std::move(address));
    }

private:
    void leave(const std::string& address) {
        std::lock_guard lock(mutex_);
        --total_;
        if (openNow_) openNow_->store(total_, std::memory_order_relaxed);
        if (perAddress_ == 0) return;
        if (const auto at = byAddress_.find(address); at != byAddress_.end() && --at->second == 0) byAddress_.erase(at);
    }

    const std::size_t perAddress_;
    const std::size_t open_;
    const std::shared_ptr<std::atomic<std::size_t>> openNow_; // read without the lock, for the metrics
    std::mutex mutex_;
    std::map<std::string, std::size_t> byAddress_;
    std::size_t unbounded_ = 0;
    std::size_t total_ = 0;
};

class ConnectionThreads;
// The connection threads this thread works for, if any: where a connection that
// has said nothing yet is parked.
thread_local ConnectionThreads* servingThreads = nullptr;

// Gives each connection a thread of its own, up to a cap, and lets threads that
// have been idle for a while go. The library's fixed pool of a few threads would
// let a handful of idle or slow connections keep every poll of the page waiting;
// connections that have sent nothing yet wait in a room of their own instead.
class ConnectionThreads final : public httplib::TaskQueue {
public:
    explicit ConnectionThreads(const ConnectionLimits& limits)
        : cap_(limits.threads), doorkeeper_(limits.perAddress, limits.open, limits.openNow)
#ifndef _WIN32
        , room_(limits.quiet, limits.header,
                [this](WaitingRoom::Job job, Clock::time_point firstByte) {
                    enqueue([job = std::move(job), firstByte] { job(firstByte); });
                })
#endif
    {
    }
    ~ConnectionThreads() override { shutdown(); }

    void enqueue(std::function<void()> fn) override {
        std::unique_lock lock(mutex_);
        jobs_.push_back(std::move(fn));
        joinFinished(lock);
        if (jobs_.size() > idle_ && threads_.size() < cap_) {
            threads_.emplace_back();
            try {
                threads_.back() = std::thread([this, self = std::prev(threads_.end())] { work(self); });
                return;
            } catch (const std::system_error&) {
                threads_.pop_back(); // the system has no thread to give: a running one takes it in turn
            }
        }
        wake_.notify_one();
    }

    void shutdown() override {
#ifndef _WIN32
        room_.close(); // first: it hands connections to the threads
#endif
        std::unique_lock lock(mutex_);
        ending_ = true;
        wake_.notify_all();
        while (!threads_.empty() || !finished_.empty()) {
            joinFinished(lock);
            if (!threads_.empty()) done_.wait(lock);
        }
    }

    [[nodiscard]] std::shared_ptr<Doorkeeper::Place> enter(socket_t sock) { return doorkeeper_.enter(sock); }

    // Leaves sock to wait without a thread until its header is whole, then serve
    // (which serves and closes it) runs on one of these threads; false when it
    // cannot wait: serve it now.
    bool park(socket_t sock, std::function<void(Clock::time_point)> serve, Advance advance) {
#ifndef _WIN32
        return room_.park(sock, std::move(serve), std::move(advance));
#else
        (void)sock;
        (void)serve;
        (void)advance;
        return false;
#endif
    }

private:
    using Thread = std::list<std::thread>::iterator;
    static constexpr std::size_t kept = 4;
    static constexpr auto idleLife = std::chrono::seconds(10);

    void work(Thread self) {
        servingThreads = this;
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!jobs_.empty()) {
                auto job = std::move(jobs_.front());
                jobs_.pop_front();
                lock.unlock();
                job();
                lock.lock();
                continue;
            }
            if (ending_) break;
            ++idle_;
            const bool woken = wake_.wait_for(lock, idleLife, [this] { return !jobs_.empty() || ending_; });
            --idle_;
            if (!woken && threads_.size() > kept) break;
        }
        finished_.splice(finished_.end(), threads_, self);
        done_.notify_all();
    }

    // Joins threads that have left their loop; they hold nothing but the lock's
    // last moments, so joining them is quick.
    void joinFinished(std::unique_lock<std::mutex>& lock) {
        if (finished_.empty()) return;
        std::list<std::thread> leaving;
        leaving.swap(finished_);
        lock.unlock();
        for (auto& thread : leaving) thread.join();
        lock.lock();
    }

    const std::size_t cap_;
    // Before everything that holds a connection's place (the jobs, the room), so
    // that it outlives them.
    Doorkeeper doorkeeper_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<std::function<void()>> jobs_;
    std::list<std::thread> threads_;
    std::list<std::thread> finished_;
    std::size_t idle_ = 0;
    bool ending_ = false;
#ifndef _WIN32
    WaitingRoom room_; // last: its watcher hands jobs to what is above
#endif
};

} // namespace

bool admit(socket_t sock, std::function<bool(socket_t, Clock::time_point)> serve, Advance advance) {
    if (servingThreads == nullptr) return serve(sock, Clock::now());
    auto place = servingThreads->enter(sock);
    if (!place) {
        // Closed unread: a reset, at once, costs the client less than a wait.
        httplib::detail::close_socket(sock);
        return false;
    }
    if (servingThreads->park(sock, [sock, serve, place](Clock::time_point firstByte) { (void)serve(sock, firstByte); },
                             std::move(advance))) {
        return true;
    }
    return serve(sock, Clock::now());
}

httplib::TaskQueue* newConnectionThreads(const ConnectionLimits& limits) { return new ConnectionThreads(limits); }

std::size_t openConnectionBudget() {
#ifdef _WIN32
    return SIZE_MAX;
#else
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return SIZE_MAX;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) (void)::getrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
    // The files a request opens (packages, the database, logs, a TLS key) and the
    // server's own: an eighth, and never fewer than 64.
    const auto descriptors = static_cast<std::size_t>(limit.rlim_cur);
    const auto reserve = std::max<std::size_t>(64, descriptors / 8);
    return descriptors > reserve + 16 ? descriptors - reserve : 16;
#endif
}

} // namespace velkor::platform::detail
