// SPDX-License-Identifier: BSD-3-Clause
#include "emulator/vpcd_card.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "decode/bytes.h"

namespace emu {

using decode::Bytes;

namespace {

// Each code travels as a message of one byte, so "get ATR" is 00 01 04 on the wire. Only that
// length sets it apart from a command APDU.
constexpr uint8_t kCtrlOff = 0, kCtrlOn = 1, kCtrlReset = 2, kCtrlAtr = 4;
// The initial character TS and at most 32 more, the limit of ISO 7816-3. An ATR is held to it both
// when a card connects and at every power on.
constexpr size_t kMaxAtr = 33;

// The steady clock, so that a change of the wall clock neither stretches nor cuts a wait.
int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One message, length and all, in one write: a card may read it with a single recv.
bool sendMessage(int fd, const Bytes &message)
{
    // High byte first: 260 bytes give 01 04. The casts keep 16 bits only, so the caller must pass
    // no more than 65535 bytes. t1Apdu() checks this, and a TPDU that t0Tpdu() lets through has at
    // most 5 + 255.
    Bytes frame{static_cast<uint8_t>(message.size() >> 8), static_cast<uint8_t>(message.size())};
    frame.insert(frame.end(), message.begin(), message.end());
    size_t sent = 0;
    while (sent < frame.size()) {
        // MSG_NOSIGNAL turns a connection the card has closed into a failed send; without it
        // SIGPIPE could end the whole process. A send may also take only a part, hence the loop.
        const ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Incomplete leaves rx as it was, to be tried again when more has come. After Bad the start of the
// next message is unknown, so the callers give the connection up.
enum class Take { Incomplete, Message, Bad };

// The next whole message at the front of rx, if one is there.
Take takeMessage(Bytes &rx, Bytes &message, std::string &why)
{
    if (rx.size() < 2) {
        return Take::Incomplete;
    }
    const size_t length = static_cast<size_t>(rx[0]) << 8 | rx[1];
    // Judged from the two length bytes alone, before the body is there: a header of FF FF fails at
    // once instead of being waited on for 65535 bytes.
    if (length == 0 || length > VpcdCard::kMaxMessage) {
        why = "a message of " + std::to_string(length) + " bytes";
        return Take::Bad;
    }
    if (rx.size() < 2 + length) {
        return Take::Incomplete;
    }
    message.assign(rx.begin() + 2, rx.begin() + 2 + static_cast<long>(length));
    // Only this message leaves the buffer; bytes behind it are the start of the next one.
    rx.erase(rx.begin(), rx.begin() + 2 + static_cast<long>(length));
    return Take::Message;
}

// Whatever the socket holds now, without waiting. False: closed or failed.
bool readAvailable(int fd, Bytes &rx, std::string &why)
{
    uint8_t buffer[512];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            rx.insert(rx.end(), buffer, buffer + n);
            // The bound is 2 + 8192 + 2 = 8196 bytes. Above it rx must hold a whole message or a
            // bad length, so takeMessage() cannot say Incomplete, and a card that keeps sending
            // can neither hold the loop nor grow the buffer without end.
            if (rx.size() > 2 + VpcdCard::kMaxMessage + 2) {
                return true;   // more than one answer can hold: takeMessage decides
            }
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true;
        }
        why = n == 0 ? (rx.empty() ? "connection closed" : "connection closed mid-message")
                     : std::string("receive: ") + std::strerror(errno);
        return false;
    }
}

// Mute is silence up to the deadline, after which a card in the slot stays there. Bad means that
// the connection is of no more use, and the caller closes it.
enum class Wait { Message, Mute, Bad };

// The card's next message within timeoutMs. `owed` answers of commands the
// card was too slow for come first and are dropped. A byte on `stop` (the
// emulator ends) ends the wait at once.
Wait receive(int fd, int stop, Bytes &rx, int &owed, int64_t timeoutMs, Bytes &message, std::string &why)
{
    // One deadline for the whole wait: dropped late answers and bytes that trickle in do not
    // extend it.
    const int64_t deadline = nowMs() + timeoutMs;
    for (;;) {
        // The buffer comes before the poll, since a message already moved into rx no longer makes
        // the socket readable.
        const Take take = takeMessage(rx, message, why);
        if (take == Take::Bad) {
            return Wait::Bad;
        }
        if (take == Take::Message) {
            // Answers carry no number, so they are told apart by order alone. With owed at 1, the
            // first message belongs to the command that timed out and the second is the one waited
            // for.
            if (owed > 0) {
                --owed;
                continue;
            }
            return Wait::Message;
        }
        const int64_t left = deadline - nowMs();
        pollfd p[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
        const int ready = left > 0 ? ::poll(p, 2, static_cast<int>(left)) : 0;
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready > 0 && p[1].revents != 0) {
            why = "the emulator stops";
            return Wait::Bad;
        }
        if (ready == 0) {
            if (!rx.empty()) {
                why = "a message cut short";
                return Wait::Bad;
            }
            // The answer may still come after the caller has given up. Were it not counted here,
            // it would be taken for the answer to the next command.
            ++owed;
            return Wait::Mute;
        }
        if (ready < 0 || !readAvailable(fd, rx, why)) {
            return Wait::Bad;
        }
    }
}

// The second status byte of 61 xx and 6C xx: 20 gives 14, while 256 and more give 00, the way a
// T=0 card writes them.
uint8_t lengthByte(size_t n) { return static_cast<uint8_t>(n >= 256 ? 0 : n); }

}  // namespace

// Two sides use this: the watcher thread, which lets cards in and notices when they leave, and the
// callers' threads, which send commands. The members above the mutex are set before the watcher
// starts and then stay as they are; those below it are touched only with the mutex held.
struct VpcdCard::Impl {
    VpcdOptions options;
    int listenFd = -1;
    int wake[2] = {-1, -1};
    uint16_t port = 0;
    std::thread watcher;

    std::mutex mutex;
    int fd = -1;          // the card's connection; -1: the slot is empty
    std::string peer;
    Bytes rx;             // received, not yet taken
    Bytes atr;            // as the card gave it
    // Commands that timed out and whose answers have not come yet. It belongs to the connection,
    // so a power off leaves it alone and only a new or dropped card sets it to 0.
    int owed = 0;
    bool powered = false;
    Bytes held;           // T=0 front: response data waiting for GET RESPONSE
    uint8_t heldSw1 = 0x90, heldSw2 = 0x00;

    // Often called with the mutex held, and from either side's thread. The callback must not call
    // a method that takes the mutex, such as present(): it would deadlock.
    void log(const std::string &text) const
    {
        if (options.log) {
            options.log(text);
        }
    }

    // Ends the card in the slot (the mutex held).
    void drop(const std::string &why)
    {
        if (fd < 0) {
            return;
        }
        ::close(fd);
        // Lets the next card in. poll() skips a negative descriptor, so run() needs no special
        // case for an empty slot.
        fd = -1;
        rx.clear();
        atr.clear();
        owed = 0;
        powered = false;
        held.clear();
        log("card from " + peer + " out of the slot: " + why);
    }

    // One command and its answer (the mutex held).
    CardAnswer exchange(const Bytes &message)
    {
        if (!sendMessage(fd, message)) {
            drop("send failed");
            return {CardAnswer::Status::Gone, {}};
        }
        Bytes answer;
        std::string why;
        // The mutex stays held for the whole wait, up to timeoutMs. This keeps watchIdle() from
        // taking the answer, but present(), atr() and eject() also wait that long.
        switch (receive(fd, wake[0], rx, owed, options.timeoutMs, answer, why)) {
        case Wait::Message:
            return {CardAnswer::Status::Ok, std::move(answer)};
        case Wait::Mute:
            log("card mute for " + std::to_string(options.timeoutMs) + " ms");
            return {CardAnswer::Status::Mute, {}};
        case Wait::Bad:
            break;
        }
        drop(why);
        return {CardAnswer::Status::Gone, {}};
    }

    // A response APDU: at least SW1 SW2.
    CardAnswer apdu(const Bytes &command)
    {
        CardAnswer answer = exchange(command);
        // t0Tpdu() subtracts 2 from the size of an answer that is ok and relies on this check.
        if (answer.ok() && answer.bytes.size() < 2) {
            drop("a response without status bytes");
            return {CardAnswer::Status::Gone, {}};
        }
        return answer;
    }

    // The stored ATR stays as the card gave it; the T=0 form is made anew at each call.
    Bytes presented() const
    {
        if (fd < 0) {
            return {};
        }
        return options.asT0 ? asT0Atr(atrTraits(atr)) : atr;
    }

    void accept();
    void watchIdle();
    void run();
};

VpcdCard::VpcdCard(VpcdOptions options) : impl_(std::make_unique<Impl>())
{
    Impl &d = *impl_;
    d.options = std::move(options);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const std::string service = std::to_string(d.options.port);
    const int rc = ::getaddrinfo(d.options.host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
        throw std::runtime_error("vpcd: " + d.options.host + ": " + gai_strerror(rc));
    }
    std::string error = "no address";
    // The first address that can be bound and listened on is taken. If none can, the error
    // reported is that of the last one tried.
    for (addrinfo *a = found; a != nullptr && d.listenFd < 0; a = a->ai_next) {
        const int s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (s < 0) {
            error = std::strerror(errno);
            continue;
        }
        const int one = 1;
        (void)::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(s, a->ai_addr, a->ai_addrlen) != 0 || ::listen(s, 4) != 0) {
            error = std::strerror(errno);
            ::close(s);
            continue;
        }
        d.listenFd = s;
    }
    ::freeaddrinfo(found);
    if (d.listenFd < 0) {
        throw std::runtime_error("vpcd: cannot listen on " + d.options.host + " port " + service + ": " + error);
    }
    // With port 0 the system picks the port, so the real one is read back from the socket.
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    (void)::getsockname(d.listenFd, reinterpret_cast<sockaddr *>(&bound), &size);
    d.port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port
                                               : reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
    if (::pipe2(d.wake, O_CLOEXEC) != 0) {
        ::close(d.listenFd);
        throw std::runtime_error(std::string("vpcd: pipe: ") + std::strerror(errno));
    }
    // Started last: run() needs the listening socket and the pipe, and an exception thrown with
    // the thread already running would end the process.
    d.watcher = std::thread([&d] { d.run(); });
}

// The order matters: stop() lets run() return, join() waits for that, and only then are the
// descriptors it polls closed.
VpcdCard::~VpcdCard()
{
    Impl &d = *impl_;
    stop();
    d.watcher.join();
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        if (d.fd >= 0) {
            ::close(d.fd);
            d.fd = -1;
        }
    }
    ::close(d.listenFd);
    ::close(d.wake[0]);
    ::close(d.wake[1]);
}

uint16_t VpcdCard::port() const { return impl_->port; }

// Takes no lock, because a thread waiting in exchange() holds the mutex and is the very one to be
// woken.
void VpcdCard::stop()
{
    // The pipe is never read: once written, every wait sees it.
    const char c = 'q';
    (void)!::write(impl_->wake[1], &c, 1);
}

void VpcdCard::Impl::run()
{
    for (;;) {
        int cardFd;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // A copy, so that the poll below runs without the mutex and commands can go on. It may
            // be out of date by the time the poll returns, which is why watchIdle() looks again.
            cardFd = fd;
        }
        pollfd p[3] = {{wake[0], POLLIN, 0}, {listenFd, POLLIN, 0}, {cardFd, POLLIN, 0}};
        if (::poll(p, 3, 200) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (p[0].revents != 0) {
            return;
        }
        if (p[1].revents & POLLIN) {
            accept();
        }
        // Any event counts, not just POLLIN, so that a hang-up or an error is noticed too.
        if (p[2].revents != 0) {
            watchIdle();
        }
    }
}

// A card connects: it is asked for its ATR before it counts as in the slot.
void VpcdCard::Impl::accept()
{
    sockaddr_storage from{};
    socklen_t size = sizeof from;
    const int c = ::accept4(listenFd, reinterpret_cast<sockaddr *>(&from), &size, SOCK_CLOEXEC);
    if (c < 0) {
        return;
    }
    char host[NI_MAXHOST] = "?", serv[NI_MAXSERV] = "?";
    (void)::getnameinfo(reinterpret_cast<sockaddr *>(&from), size, host, sizeof host, serv, sizeof serv,
                        NI_NUMERICHOST | NI_NUMERICSERV);
    const std::string who = std::string(host) + " port " + serv;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (fd >= 0) {
            ::close(c);
            log("refused a second card from " + who + ": the slot holds one");
            return;
        }
    }
    // The new connection has its own buffer and count, as the mutex is not held during the wait
    // for the ATR. The slot reads as empty meanwhile, and it cannot be filled by another card,
    // since only the watcher's thread accepts.
    Bytes rxNew, answer;
    int owedNew = 0;
    std::string why;
    if (!sendMessage(c, {kCtrlAtr})) {
        why = "send failed";
    } else {
        const Wait got = receive(c, wake[0], rxNew, owedNew, options.timeoutMs, answer, why);
        if (got == Wait::Mute) {
            why = "no ATR within " + std::to_string(options.timeoutMs) + " ms";
        } else if (got == Wait::Message && (answer.size() > kMaxAtr || !atrTraits(answer).valid)) {
            why = "not an ATR: " + decode::hex(answer);
        } else if (got == Wait::Message) {
            std::lock_guard<std::mutex> lock(mutex);
            fd = c;
            peer = who;
            rx = std::move(rxNew);
            atr = std::move(answer);
            owed = 0;
            // The first powerOn() thus sends "power on" and not "reset".
            powered = false;
            held.clear();
            log("card from " + who + " in the slot, ATR " + decode::hex(atr));
            return;
        }
    }
    ::close(c);
    log("card from " + who + " refused: " + why);
}

// Bytes from a card while no command is under way: a late answer of a mute
// card is dropped, anything else is not the protocol and ends the card.
void VpcdCard::Impl::watchIdle()
{
    std::lock_guard<std::mutex> lock(mutex);
    // The wait for the mutex may have outlasted a command that dropped the card.
    if (fd < 0) {
        return;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) {
        return;   // an exchange took it
    }
    std::string why;
    if (!readAvailable(fd, rx, why)) {
        drop(why);
        return;
    }
    Bytes message;
    for (;;) {
        const Take take = takeMessage(rx, message, why);
        if (take == Take::Incomplete) {
            return;
        }
        if (take == Take::Bad) {
            drop(why);
            return;
        }
        // With owed at 1 and two messages in the buffer, the first is dropped as late and the
        // second ends the card.
        if (owed == 0) {
            drop("a message nobody asked for");
            return;
        }
        --owed;
        log("late answer dropped");
    }
}

bool VpcdCard::present()
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->fd >= 0;
}

Bytes VpcdCard::atr()
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->presented();
}

CardAnswer VpcdCard::powerOn()
{
    Impl &d = *impl_;
    std::lock_guard<std::mutex> lock(d.mutex);
    if (d.fd < 0) {
        return {CardAnswer::Status::Gone, {}};
    }
    // Neither control is answered, so the ATR is asked for separately below.
    if (!sendMessage(d.fd, {d.powered ? kCtrlReset : kCtrlOn})) {
        d.drop("send failed");
        return {CardAnswer::Status::Gone, {}};
    }
    // Cleared until a valid ATR has come: if the card stays mute, commands are turned away and the
    // next try sends "power on" again.
    d.powered = false;
    d.held.clear();
    CardAnswer answer = d.exchange({kCtrlAtr});
    if (!answer.ok()) {
        return answer;
    }
    if (answer.bytes.size() > kMaxAtr || !atrTraits(answer.bytes).valid) {
        d.drop("not an ATR: " + decode::hex(answer.bytes));
        return {CardAnswer::Status::Gone, {}};
    }
    d.atr = std::move(answer.bytes);
    d.powered = true;
    return {CardAnswer::Status::Ok, d.presented()};
}

void VpcdCard::powerOff()
{
    Impl &d = *impl_;
    std::lock_guard<std::mutex> lock(d.mutex);
    if (d.fd >= 0 && d.powered && !sendMessage(d.fd, {kCtrlOff})) {
        d.drop("send failed");
    }
    d.powered = false;
    d.held.clear();
}

CardAnswer VpcdCard::t1Apdu(const Bytes &apdu)
{
    Impl &d = *impl_;
    std::lock_guard<std::mutex> lock(d.mutex);
    if (d.fd < 0 || !d.powered) {
        return {CardAnswer::Status::Gone, {}};
    }
    // The upper bound is that of the 2-byte length: 65536 bytes would go out with a length of 0.
    if (apdu.size() < 2 || apdu.size() > 0xFFFF) {
        // A message of one byte would be a control; this is no APDU a card can be sent.
        return {CardAnswer::Status::Ok, {0x67, 0x00}};
    }
    return d.apdu(apdu);
}

CardAnswer VpcdCard::t0Tpdu(const Bytes &tpdu)
{
    Impl &d = *impl_;
    std::lock_guard<std::mutex> lock(d.mutex);
    if (d.fd < 0 || !d.powered) {
        return {CardAnswer::Status::Gone, {}};
    }
    // Either the five header bytes alone, or the header and exactly P3 bytes of data: P3 of 10 hex
    // needs 21 bytes in all. Data with a P3 of 0 is refused.
    if (tpdu.size() < 5 || (tpdu.size() > 5 && tpdu.size() != 5u + tpdu[4])) {
        return {CardAnswer::Status::Refused, {}};
    }
    const size_t ne = tpdu[4] == 0 ? 256 : tpdu[4];
    if (tpdu.size() > 5) {
        // Data in: a case 3 command. Data the card answers with wait for GET RESPONSE.
        d.held.clear();
        CardAnswer answer = d.apdu(tpdu);
        if (!answer.ok() || answer.bytes.size() == 2) {
            return answer;
        }
        // An answer of 20 data bytes and 90 00 is split here: the data and 90 00 are kept, and the
        // host gets 61 14.
        d.heldSw1 = answer.bytes[answer.bytes.size() - 2];
        d.heldSw2 = answer.bytes.back();
        d.held.assign(answer.bytes.begin(), answer.bytes.end() - 2);
        return {CardAnswer::Status::Ok, {0x61, lengthByte(d.held.size())}};
    }
    // With nothing held, a GET RESPONSE goes on to the card like any other command.
    if (tpdu[1] == 0xC0 && !d.held.empty()) {
        // GET RESPONSE of data held here.
        if (ne > d.held.size()) {
            // The data stays held, so the host can ask again with the length it is told.
            return {CardAnswer::Status::Ok, {0x6C, lengthByte(d.held.size())}};
        }
        // Of 300 bytes held, a P3 of 0 takes 256 and ends in 61 2C for the 44 left; a P3 of 2C
        // then takes those, followed by the card's own status.
        Bytes out(d.held.begin(), d.held.begin() + static_cast<long>(ne));
        d.held.erase(d.held.begin(), d.held.begin() + static_cast<long>(ne));
        if (d.held.empty()) {
            out.push_back(d.heldSw1);
            out.push_back(d.heldSw2);
        } else {
            out.push_back(0x61);
            out.push_back(lengthByte(d.held.size()));
        }
        return {CardAnswer::Status::Ok, std::move(out)};
    }
    // No data in: P3 is Le. An answer of another length is told with 6C xx,
    // as a T=0 card tells it, so that the host asks again with that length.
    d.held.clear();
    CardAnswer answer = d.apdu(tpdu);
    if (!answer.ok()) {
        return answer;
    }
    const size_t got = answer.bytes.size() - 2;
    // A bare status passes as it is. Otherwise the data is not kept: 16 bytes for a P3 of 0 give
    // 6C 10, and the repeated command runs on the card a second time.
    if (got != 0 && got != ne) {
        return {CardAnswer::Status::Ok, {0x6C, lengthByte(got)}};
    }
    return answer;
}

// Closes the connection, and does nothing when the slot is empty. The listening socket stays open,
// so a card may connect again.
void VpcdCard::eject()
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->drop("ejected");
}

}  // namespace emu
