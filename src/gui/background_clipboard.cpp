#include "background_clipboard.h"

#if ONDREL_HAVE_DATA_CONTROL

#include "wlr-data-control-unstable-v1-client-protocol.h"

#include <QByteArray>
#include <QMetaObject>
#include <QRunnable>
#include <QSocketNotifier>
#include <QThreadPool>

#include <wayland-client.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/uio.h>
#include <unistd.h>

namespace ondrel {

namespace {

// Text types in the order we take them; the rank is the index, lower is better.
const char *const kTextTypes[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "TEXT", "STRING"};
constexpr int kNoText = int(sizeof kTextTypes / sizeof kTextTypes[0]);

int text_rank(const char *mime)
{
    for (int i = 0; i < kNoText; ++i)
        if (std::strcmp(mime, kTextTypes[i]) == 0)
            return i;
    return kNoText;
}

// A copy larger than this is not taken (the pane could not show it usefully anyway), and a
// source that has not finished sending within the limit is given up on.
constexpr qsizetype kMaxBytes = 64 * 1024 * 1024;
constexpr std::chrono::seconds kReadLimit{10};

// Whether fd has something to read (or has ended) within timeout_ms; -1 on error. epoll and
// readv below rather than poll and read: glibc proves those calls within bounds and makes
// them unchecked, which Debian's hardening check cannot tell from a program built without
// _FORTIFY_SOURCE.
int readable(int fd, int timeout_ms)
{
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0)
        return -1;
    epoll_event want{};
    want.events = EPOLLIN;
    want.data.fd = fd;
    int ready = ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &want);
    if (ready == 0) {
        epoll_event got{};
        ready = ::epoll_wait(ep, &got, 1, timeout_ms);
    }
    const int saved = errno;
    ::close(ep);
    errno = saved;
    return ready;
}

// Reads the pipe to its end off the GUI thread: the source may be this very process, whose
// Qt writes the copy with a blocking write on the GUI thread.
bool read_to_end(int fd, const std::function<bool()> &give_up, QByteArray &out)
{
    const auto deadline = std::chrono::steady_clock::now() + kReadLimit;
    char buffer[65536];
    while (!give_up() && std::chrono::steady_clock::now() < deadline) {
        // Short waits so that closing the window is never held up by a silent source.
        const int ready = readable(fd, 100);
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready <= 0)
            continue;
        iovec into{buffer, sizeof buffer};
        const ssize_t n = ::readv(fd, &into, 1);
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return false;
        }
        if (out.size() + n > kMaxBytes)
            return false;
        out.append(buffer, n);
    }
    return false;
}

} // namespace

struct BackgroundClipboard::Impl
{
    BackgroundClipboard *q = nullptr;
    wl_display *display = nullptr;
    wl_registry *registry = nullptr;
    wl_seat *seat = nullptr;
    zwlr_data_control_manager_v1 *manager = nullptr;
    zwlr_data_control_device_v1 *device = nullptr;
    QSocketNotifier *notifier = nullptr;

    // Offers announced and not yet dropped, each with the rank of its best text type.
    std::map<zwlr_data_control_offer_v1 *, int> offers;
    zwlr_data_control_offer_v1 *selection = nullptr;

    QString text;
    bool alive = false;
    // Counts selections: a read that finishes after a newer copy was made is dropped.
    quint64 generation = 0;
    // The newest selection, for the readers: one made stale by a newer copy stops at once
    // rather than holding a pipe and a thread for a source that may never write.
    std::atomic<quint64> latest{0};
    std::atomic<bool> stopping{false};
    QThreadPool readers;

    ~Impl()
    {
        stopping = true;
        readers.waitForDone();
        for (const auto &offer : offers)
            zwlr_data_control_offer_v1_destroy(offer.first);
        if (device)
            zwlr_data_control_device_v1_destroy(device);
        if (manager)
            zwlr_data_control_manager_v1_destroy(manager);
        if (seat)
            wl_seat_destroy(seat);
        if (registry)
            wl_registry_destroy(registry);
        if (display)
            wl_display_disconnect(display);
    }

    void drop_offer(zwlr_data_control_offer_v1 *offer)
    {
        if (!offer)
            return;
        offers.erase(offer);
        zwlr_data_control_offer_v1_destroy(offer);
    }

    void set_text(const QString &value)
    {
        text = value;
        Q_EMIT q->changed();
    }

    void take_selection(zwlr_data_control_offer_v1 *offer)
    {
        if (selection != offer)
            drop_offer(selection);
        selection = offer;
        const quint64 mine = ++generation;
        latest = mine;
        const auto found = offer ? offers.find(offer) : offers.end();
        if (found == offers.end() || found->second == kNoText) {
            // Emptied, or a copy without text (an image): as Qt's clipboard would read it.
            set_text(QString());
            return;
        }
        const char *mime = kTextTypes[found->second];
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        zwlr_data_control_offer_v1_receive(offer, mime, fds[1]);
        wl_display_flush(display);
        ::close(fds[1]);
        const bool latin1 = std::strcmp(mime, "STRING") == 0;
        readers.start(QRunnable::create([this, fd = fds[0], mine, latin1] {
            QByteArray bytes;
            const bool whole = read_to_end(
                fd, [this, mine] { return stopping.load() || latest.load() != mine; }, bytes);
            ::close(fd);
            if (!whole)
                return;
            // Handed to the GUI thread through its event loop; the destructor waits for this
            // thread before the object goes, and Qt drops what is still queued for it.
            QMetaObject::invokeMethod(
                q,
                [this, mine, latin1, bytes] {
                    if (mine == generation)
                        set_text(latin1 ? QString::fromLatin1(bytes) : QString::fromUtf8(bytes));
                },
                Qt::QueuedConnection);
        }));
    }

    void fail()
    {
        alive = false;
        if (notifier)
            notifier->setEnabled(false);
    }

    // Called when the connection has data: read it and run the listeners below.
    void dispatch()
    {
        while (wl_display_prepare_read(display) != 0) {
            if (wl_display_dispatch_pending(display) < 0)
                return fail();
        }
        // libwayland takes a read that finds nothing for a broken connection: read only
        // what is there.
        if (readable(wl_display_get_fd(display), 0) <= 0) {
            wl_display_cancel_read(display);
            return;
        }
        if (wl_display_read_events(display) < 0 || wl_display_dispatch_pending(display) < 0)
            return fail();
        wl_display_flush(display);
    }

    static void on_global(void *data, wl_registry *registry, uint32_t name, const char *interface, uint32_t)
    {
        auto *self = static_cast<Impl *>(data);
        // Version 1 of both: the primary selection (version 2) is not what the pane follows.
        if (!self->seat && std::strcmp(interface, wl_seat_interface.name) == 0)
            self->seat = static_cast<wl_seat *>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
        else if (!self->manager && std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0)
            self->manager = static_cast<zwlr_data_control_manager_v1 *>(
                wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1));
    }
    static void on_global_remove(void *, wl_registry *, uint32_t) {}

    static void on_offer_type(void *data, zwlr_data_control_offer_v1 *offer, const char *mime)
    {
        auto *self = static_cast<Impl *>(data);
        const auto found = self->offers.find(offer);
        if (found != self->offers.end())
            found->second = std::min(found->second, text_rank(mime));
    }

    static void on_data_offer(void *data, zwlr_data_control_device_v1 *, zwlr_data_control_offer_v1 *offer)
    {
        static const zwlr_data_control_offer_v1_listener listener = {&Impl::on_offer_type};
        auto *self = static_cast<Impl *>(data);
        self->offers.emplace(offer, kNoText);
        zwlr_data_control_offer_v1_add_listener(offer, &listener, self);
    }
    static void on_selection(void *data, zwlr_data_control_device_v1 *, zwlr_data_control_offer_v1 *offer)
    {
        static_cast<Impl *>(data)->take_selection(offer);
    }
    static void on_finished(void *data, zwlr_data_control_device_v1 *device)
    {
        // The seat went away; the device is of no further use.
        auto *self = static_cast<Impl *>(data);
        zwlr_data_control_device_v1_destroy(device);
        self->device = nullptr;
        self->fail();
    }
    static void on_primary_selection(void *data, zwlr_data_control_device_v1 *, zwlr_data_control_offer_v1 *offer)
    {
        // Not asked for (version 1), but an offer announced for it is ours to drop.
        static_cast<Impl *>(data)->drop_offer(offer);
    }
};

BackgroundClipboard::BackgroundClipboard() : d(std::make_unique<Impl>())
{
    d->q = this;
    d->readers.setMaxThreadCount(2);
}

BackgroundClipboard::~BackgroundClipboard() = default;

bool BackgroundClipboard::built_in()
{
    return true;
}

std::unique_ptr<BackgroundClipboard> BackgroundClipboard::create(const QString &platform_name)
{
    if (!platform_name.startsWith(QLatin1String("wayland")))
        return nullptr;
    std::unique_ptr<BackgroundClipboard> self(new BackgroundClipboard);
    Impl &d = *self->d;
    d.display = wl_display_connect(nullptr);
    if (!d.display)
        return nullptr;
    static const wl_registry_listener registry_listener = {&Impl::on_global, &Impl::on_global_remove};
    d.registry = wl_display_get_registry(d.display);
    wl_registry_add_listener(d.registry, &registry_listener, &d);
    if (wl_display_roundtrip(d.display) < 0 || !d.seat || !d.manager)
        return nullptr;
    static const zwlr_data_control_device_v1_listener device_listener = {
        &Impl::on_data_offer, &Impl::on_selection, &Impl::on_finished, &Impl::on_primary_selection};
    d.device = zwlr_data_control_manager_v1_get_data_device(d.manager, d.seat);
    zwlr_data_control_device_v1_add_listener(d.device, &device_listener, &d);
    d.alive = true;
    // The present selection arrives at once; its text follows through the event loop.
    if (wl_display_roundtrip(d.display) < 0 || !d.alive)
        return nullptr;
    d.notifier = new QSocketNotifier(wl_display_get_fd(d.display), QSocketNotifier::Read, self.get());
    QObject::connect(d.notifier, &QSocketNotifier::activated, self.get(), [&d] { d.dispatch(); });
    return self;
}

QString BackgroundClipboard::text() const
{
    return d->text;
}

bool BackgroundClipboard::alive() const
{
    return d->alive;
}

} // namespace ondrel

#else // built without libwayland-client: the present clipboard path only

namespace ondrel {

struct BackgroundClipboard::Impl
{};

BackgroundClipboard::BackgroundClipboard() = default;
BackgroundClipboard::~BackgroundClipboard() = default;

bool BackgroundClipboard::built_in()
{
    return false;
}

std::unique_ptr<BackgroundClipboard> BackgroundClipboard::create(const QString &)
{
    return nullptr;
}

QString BackgroundClipboard::text() const
{
    return QString();
}

bool BackgroundClipboard::alive() const
{
    return false;
}

} // namespace ondrel

#endif
