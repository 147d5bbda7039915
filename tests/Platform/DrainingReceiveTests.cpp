// test-labels: platform
// test-timeout: 60
#include "Platform/Dispatch/DrainingReceiveBuffer.hpp"

#include <asio/connect.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <sys/socket.h>

// Receive calls on one descriptor, those that found nothing included. Defined under the
// symbols' own names so that asio's calls come here (the fortified headers make recv an inline
// function of their own); the real ones are resolved before any socket is read.
namespace {
using RecvFn = ssize_t (*)(int, void*, std::size_t, int);
using RecvmsgFn = ssize_t (*)(int, msghdr*, int);
RecvFn gRealRecv = nullptr;
RecvmsgFn gRealRecvmsg = nullptr;
std::atomic<int> gWatchedFd{-1};
std::atomic<int> gReceives{0};
} // namespace

extern "C" ssize_t testRecv(int fd, void* buffer, std::size_t length, int flags) __asm__("recv");
extern "C" ssize_t testRecvmsg(int fd, msghdr* message, int flags) __asm__("recvmsg");
extern "C" ssize_t testRecv(int fd, void* buffer, std::size_t length, int flags) {
    if (fd == gWatchedFd.load()) {
        gReceives.fetch_add(1);
    }
    return gRealRecv(fd, buffer, length, flags);
}
extern "C" ssize_t testRecvmsg(int fd, msghdr* message, int flags) {
    if (fd == gWatchedFd.load()) {
        gReceives.fetch_add(1);
    }
    return gRealRecvmsg(fd, message, flags);
}

namespace {

using quillon::platform::DrainingReceiveBuffer;
using Socket = asio::generic::stream_protocol::socket;
using namespace std::chrono_literals;

// Both kinds of stream the host reads tablets from: TCP (Wi-Fi) and a Unix socket (the cable's
// multiplexer).
struct Pair {
    asio::io_context io;
    Socket reader{io};
    Socket writer{io};
};

void connectPair(Pair& p, bool tcp) {
    if (tcp) {
        asio::ip::tcp::acceptor acceptor(p.io, {asio::ip::address_v4::loopback(), 0});
        asio::ip::tcp::socket client(p.io), server(p.io);
        client.connect(acceptor.local_endpoint());
        acceptor.accept(server);
        server.set_option(asio::ip::tcp::no_delay(true));
        client.set_option(asio::ip::tcp::no_delay(true));
        p.reader =
            Socket(p.io, asio::generic::stream_protocol(AF_INET, IPPROTO_TCP), server.release());
        p.writer =
            Socket(p.io, asio::generic::stream_protocol(AF_INET, IPPROTO_TCP), client.release());
    } else {
        asio::local::stream_protocol::socket a(p.io), b(p.io);
        asio::local::connect_pair(a, b);
        p.reader = Socket(p.io, asio::generic::stream_protocol(AF_UNIX, 0), a.release());
        p.writer = Socket(p.io, asio::generic::stream_protocol(AF_UNIX, 0), b.release());
    }
}

// Reads with a DrainingReceiveBuffer of `size` bytes, re-arming after each read as the
// connection does, until `until` bytes came or the stream ended. `onRead` runs inside each
// read's handler, before the next read is armed (bytes the peer writes there arrive between a
// receive that emptied the socket and the next read).
struct Reading {
    std::vector<std::string> reads;
    std::string ended; // the error that ended the reading, if one did
};

Reading readUntil(Pair& p, std::size_t size, std::size_t until,
                  const std::function<void(std::size_t readIndex)>& onRead = {}) {
    Reading r;
    std::vector<char> buffer(size);
    std::size_t total = 0;
    std::function<void()> arm = [&] {
        p.reader.async_read_some(DrainingReceiveBuffer(buffer.data(), buffer.size()),
                                 [&](std::error_code ec, std::size_t n) {
                                     if (ec) {
                                         r.ended = ec.message();
                                         return;
                                     }
                                     r.reads.emplace_back(buffer.data(), n);
                                     total += n;
                                     if (onRead) {
                                         onRead(r.reads.size() - 1);
                                     }
                                     if (total < until) {
                                         arm();
                                     }
                                 });
    };
    arm();
    p.io.restart();
    p.io.run_for(5s);
    // A read still waiting (bytes that never came) ends here, while what it refers to lives.
    p.reader.cancel();
    p.io.restart();
    p.io.poll();
    return r;
}

void send(Pair& p, const std::string& bytes) {
    asio::write(p.writer, asio::buffer(bytes));
}

class DrainingReceive : public ::testing::TestWithParam<bool> {
protected:
    static void SetUpTestSuite() {
        gRealRecv = reinterpret_cast<RecvFn>(::dlsym(RTLD_NEXT, "recv"));
        gRealRecvmsg = reinterpret_cast<RecvmsgFn>(::dlsym(RTLD_NEXT, "recvmsg"));
        ASSERT_NE(gRealRecv, nullptr);
        ASSERT_NE(gRealRecvmsg, nullptr);
    }
    void SetUp() override {
        connectPair(pair_, GetParam());
        gWatchedFd = pair_.reader.native_handle();
        gReceives = 0;
    }
    void TearDown() override { gWatchedFd = -1; }
    Pair pair_;
};

// Every byte arrives, in order, whatever the moment it comes: the receive that emptied the
// socket is not tried again, so bytes that come later must be reported by the reactor.
TEST_P(DrainingReceive, EveryByteArrivesWhenItComes) {
    struct Case {
        const char* name;
        std::size_t bufferSize;
        std::vector<std::string> before; // written before reading starts, one write each
        // written from inside the handler of read k (before the next read is armed)
        std::vector<std::string> duringRead;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"one write, drained", 64, {"move-1"}, {}, "move-1"},
        {"more than a buffer: a full read, then the rest", 4, {"0123456789"}, {}, "0123456789"},
        {"bytes that come while the read's handler runs", 64, {"a"}, {"b", "c", "d"}, "abcd"},
        {"a full read and then bytes from the handler", 2, {"wxyz"}, {"1", "", "2"}, "wxyz12"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& bytes : c.before) {
            send(pair_, bytes);
        }
        const auto r = readUntil(pair_, c.bufferSize, c.expected.size(), [&](std::size_t k) {
            if (k < c.duringRead.size() && !c.duringRead[k].empty()) {
                send(pair_, c.duringRead[k]);
            }
        });
        std::string got;
        for (const auto& read : r.reads) {
            got += read;
        }
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(r.ended, "");
    }
}

// Bytes written by another thread while the loop waits arrive, each write in a read of its own
// here, and each read costs exactly one receive: none is spent finding the socket empty.
TEST_P(DrainingReceive, AWriteAtATimeCostsOneReceiveEach) {
    constexpr int kWrites = 20;
    std::thread peer([&] {
        for (int i = 0; i < kWrites; ++i) {
            std::this_thread::sleep_for(2ms);
            send(pair_, "m" + std::to_string(i % 10));
        }
    });
    const auto r = readUntil(pair_, 64, 2 * kWrites);
    peer.join();
    std::string got;
    for (const auto& read : r.reads) {
        got += read;
    }
    std::string expected;
    for (int i = 0; i < kWrites; ++i) {
        expected += "m" + std::to_string(i % 10);
    }
    EXPECT_EQ(got, expected);
#if QUILLON_DRAINING_RECEIVE
    // The first read is tried at once on a fresh socket (one empty receive); after that, one
    // receive per read.
    EXPECT_EQ(gReceives.load(), static_cast<int>(r.reads.size()) + 1);
#else
    GTEST_SKIP() << "this asio is not one the draining receive was written for";
#endif
}

// The end of the stream still ends the reading after a read that emptied the socket.
TEST_P(DrainingReceive, TheEndOfTheStreamIsReportedAfterADrainedRead) {
    send(pair_, "last");
    const auto r = readUntil(pair_, 64, 1000, [&](std::size_t k) {
        if (k == 0) {
            pair_.writer.close();
        }
    });
    ASSERT_EQ(r.reads, std::vector<std::string>{"last"});
    EXPECT_EQ(r.ended, asio::error_code(asio::error::eof).message());
}

INSTANTIATE_TEST_SUITE_P(Streams, DrainingReceive, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Tcp" : "Unix"; });

} // namespace
