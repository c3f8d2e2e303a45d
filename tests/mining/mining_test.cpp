// The work board, device workers and the mining loop with a fake device (the
// real CPU search, optionally lying or failing) and a scripted node.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "block/payout.h"
#include "hash/sha3t.h"
#include "mining/mining_loop.h"
#include "mining/reporting.h"
#include "node/rpc_client.h"
#include "node/work_source.h"
#include "search/cpu/cpu_backend.h"
#include "support/support.h"
#include "util/endian.h"

namespace vkn {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

struct FakeDevice : SearchBackend {
    std::unique_ptr<SearchBackend> cpu = make_cpu_backend(1, 1);
    bool corrupt = false;  // reports hashes the nonces do not have, and a share that is none
    bool fail = false;
    std::atomic<bool> hang{false};  // the batch does not return while set
    std::mutex m;
    std::vector<uint32_t> starts;  // of every batch, in order
    std::string startup_line() const override { return "[cpu] fake"; }
    Geometry mining_geometry() const override { return {1, 64, 1}; }
    BatchResult run_batch(const Header80& h, const Hash256& t, const Hash256& s, uint32_t a, uint32_t b,
                          const Geometry& g) override {
        if (fail) throw std::runtime_error("device lost");
        while (hang) std::this_thread::sleep_for(1ms);
        {
            std::lock_guard<std::mutex> lock(m);
            starts.push_back(a);
        }
        BatchResult r = cpu->run_batch(h, t, s, a, b, g);
        if (!corrupt) return r;
        r.hash[0] ^= 1;
        for (uint32_t n = a; n <= b; ++n) {
            Header80 with = h;
            store_le32(with.data() + 76, n);
            if (!hash_meets_target(sha3_256t(with.data(), 80), s)) {
                r.shares.push_back(n);
                break;
            }
        }
        return r;
    }
};

BlockTemplate work(int parent, const std::string& bits = "207fffff", const std::string& range = "00000000ffffffff") {
    json t = minimal_template(parent + 1, parent);
    t.update({{"bits", bits}, {"noncerange", range}});
    return parse_block_template(t, false);
}

struct Rig {
    MiningSettings settings{{parse_payout("51")}, "/t/", 1, 50ms};
    WorkBoard board;
    WorkerEvents events;
    std::atomic<bool> stop{false};
    std::vector<std::unique_ptr<FakeDevice>> devices;
    std::vector<GpuSensor> sensors;
    std::vector<std::unique_ptr<DeviceWorker>> workers;
    explicit Rig(size_t n, int32_t status_sec = 1) {
        settings.status_sec = status_sec;
        board.publish(work(1));
        for (size_t k = 0; k < n; ++k) devices.push_back(std::make_unique<FakeDevice>());
    }
    void start() {
        for (size_t k = 0; k < devices.size(); ++k)
            workers.push_back(std::make_unique<DeviceWorker>(k, devices.size(), std::to_string(k), *devices[k],
                                                             settings, 100, board, events, stop,
                                                             k < sensors.size() ? sensors[k] : GpuSensor{}));
    }
    WorkerEvent next_found() {
        for (;;) {
            std::optional<WorkerEvent> e = events.take(20s);
            if (!e || e->kind == WorkerEvent::Kind::found) return e.value();
        }
    }
};

TEST(DeviceWorker, EachFindIsANewHeaderOnTheNewestWork) {
    Rig rig(2, 0);
    testing::internal::CaptureStdout();
    rig.start();
    std::set<std::string> hashes;
    for (int i = 0; i < 6; ++i) {
        const WorkerEvent e = rig.next_found();
        EXPECT_TRUE(hashes.insert(e.block.hash).second);  // no header is searched twice
        EXPECT_EQ(e.block.prevhash, std::string(63, '0') + "1");
    }
    rig.board.publish(work(2));  // the node's answer to a find
    // Finds posted before a worker saw it may still be queued; none after.
    std::set<size_t> moved;
    for (int i = 0; i < 400 && moved.size() < 2; ++i) {
        const WorkerEvent e = rig.next_found();
        const bool on_new = e.block.prevhash == std::string(63, '0') + "2";
        EXPECT_TRUE(on_new || !moved.count(e.worker)) << i;
        if (on_new) moved.insert(e.worker);
    }
    EXPECT_EQ(moved.size(), 2u);
    for (size_t k = 0; k < 2; ++k) {  // each device's lines name it; the loop prints them, in order
        const auto lines = rig.workers[k]->status_lines(std::chrono::steady_clock::now());
        EXPECT_TRUE(lines.size() == 2 && lines[0].starts_with("[stat] device=" + std::to_string(k) + " height=") &&
                    lines[1].starts_with("[health] device=" + std::to_string(k) + " shares="));
    }
    rig.workers.clear();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// 65 nonces in batches of 64, every hit and share a lie: each hit is
// reported and ignored, each counts as a hardware error (one line a minute),
// the range is swept to its last nonce, then the next extranonce.
TEST(DeviceWorker, SweepsTheWholeRangeAndIgnoresHitsTheCpuDoesNotConfirm) {
    Rig rig(1);
    rig.devices[0]->corrupt = true;
    rig.board.publish(work(1, "207fffff", "0000000000000040"));
    testing::internal::CaptureStderr();
    rig.start();
    auto batches = [&] {
        std::lock_guard<std::mutex> lock(rig.devices[0]->m);
        return rig.devices[0]->starts.size();
    };
    auto stats = [&] { return rig.workers[0]->stats(std::chrono::steady_clock::now()).shares; };
    for (int i = 0; i < 4000 && (batches() < 4 || stats().hw_errors < 6); ++i) std::this_thread::sleep_for(1ms);
    const ShareStats shares = stats();
    rig.workers.clear();
    EXPECT_FALSE(rig.events.take(0ms));
    const std::string err = testing::internal::GetCapturedStderr();
    const size_t hw_line = err.find("[health] device 0: hardware error at nonce ");
    ASSERT_TRUE(hw_line != std::string::npos && err.find("[health]", hw_line + 1) == std::string::npos) << err;
    const std::string found = err.substr(0, hw_line) + err.substr(err.find('\n', hw_line) + 1);
    EXPECT_TRUE(found.starts_with("[found] GPU/CPU hash mismatch at nonce=") && found.ends_with("; ignoring\n")) << err;
    EXPECT_TRUE(shares.hw_errors >= 6 && shares.shares == 0 && shares.unreliable);
    const std::vector<uint32_t> starts(rig.devices[0]->starts.begin(), rig.devices[0]->starts.begin() + 4);
    EXPECT_EQ(starts, (std::vector<uint32_t>{0, 64, 0, 64}));
}

TEST(DeviceWorker, FoundNoncesAreRecheckedOnTheCpu) {
    Header80 header{};
    header[0] = 1;
    Header80 with_nonce = header;
    with_nonce[76] = 0x2a;
    const Hash256 truth = sha3_256t(with_nonce.data(), 80);
    Hash256 max, below = truth;
    max.fill(0xff);
    for (int i = 0; i < 32 && below[i]-- == 0; ++i) {
    }  // one less than the true hash
    Hash256 cpu{};
    EXPECT_EQ(verify_found(header, below, 42, truth, cpu), FoundCheck::above_target);
    EXPECT_EQ(cpu, truth);
    EXPECT_EQ(verify_found(header, truth, 42, truth, cpu), FoundCheck::valid);  // equal meets
    EXPECT_EQ(verify_found(header, max, 42, below, cpu), FoundCheck::mismatch);
}

// The GPU management library, loaded at run time: devices found by PCI bus
// id whatever the library's own order, their readings, and a device paused
// at its temperature limit until it is 5 C below it.
TEST(GpuHealth, SensorsByPciBusIdAndTheTemperatureLimit) {
    EXPECT_NE(error_of([] { Nvml("/nonexistent/libnvidia-ml.so.1"); }).find("/nonexistent/libnvidia-ml.so.1"),
              std::string::npos);
    const FakeNvml fake;
    fake.reset(9);
    EXPECT_EQ(error_of([] { Nvml{VKN_FAKE_NVML}; }), "nvmlInit: Driver Not Loaded");
    fake.reset(0);
    fake.add("0000:02:00.0", "GPU B", "GPU-b", 50, 300000, -1, 0x24);
    fake.add("0000:01:00.0", "GPU A", "GPU-a", 91, 285400, 60, 0);
    Nvml nvml(VKN_FAKE_NVML);
    const Nvml::Device a = nvml.find("0000:01:00.0"), b = nvml.find("0000:02:00.0");
    EXPECT_TRUE(a.identity.uuid == "GPU-a" && a.identity.name == "GPU A" && b.identity.uuid == "GPU-b");
    EXPECT_EQ(error_of([&] { nvml.find("0000:03:00.0"); }), "no device at PCI bus id 0000:03:00.0: Not Found");
    ShareStats shares;
    shares.shares = 412;
    shares.verified[2] = 1.31e9;
    EXPECT_EQ(health_line("1", nvml.read(b), shares, false),
              "[health] device=1 temp=50C power=300W sm=1755MHz mem=2619MHz util=100% eff=4.4MH/J "
              "throttle=sw_power_cap,sw_thermal shares=412 hw_errors=0 verified=1.31 GH/s");

    Rig rig(1, 3600);
    rig.settings.temp_limit = 90;
    rig.settings.sensor_every = 5ms;
    rig.board.publish(work(1, "1d00ffff"));  // no blocks
    rig.sensors = {[&]() -> std::optional<GpuReading> { return nvml.read(a); }};
    testing::internal::CaptureStdout();
    rig.start();
    auto stats = [&] { return rig.workers[0]->stats(std::chrono::steady_clock::now()); };
    auto batches = [&] {
        std::lock_guard<std::mutex> lock(rig.devices[0]->m);
        return rig.devices[0]->starts.size();
    };
    for (int i = 0; i < 2000 && !stats().paused; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(stats().paused && stats().health->temp_c == 91u);
    fake.set_temp(1, 86);  // not yet 5 below
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(stats().paused && batches() == 0);
    fake.set_temp(1, 85);
    for (int i = 0; i < 2000 && batches() < 3; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(stats().paused);
    rig.workers.clear();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[health] device 0: 91C >= 90C, paused\n[health] device 0: 85C, resumed\n");
}

// The loop's ends: --mine-one's verdict (or none), a candidate that cannot
// be built, a failed device, a hung one; and the status lines of one device.
TEST(MiningLoop, EndsAndStatusLines) {
    const struct { size_t devices; std::string payout; bool node_answers, fails, hangs; std::string result, line; } rows[] = {
        {1, "51", true, false, false, "0", "[stat] height=2 extranonce=10"},
        {1, "51", false, false, false, "1", "[stat] height=2 extranonce=10"},
        {1, "51:99999999999", true, false, false, "2", "[work] candidate build failed: "},
        {2, "51", true, true, false, "device 1: device lost", ""},  // the other may not have run a batch yet
        {1, "51", true, false, true, "device 0: batch did not return in 0 s", ""},
    };
    for (const auto& row : rows) {
        Rig rig(row.devices, 0);
        rig.settings.payouts = {parse_payout(row.payout)};
        rig.devices.back()->fail = row.fails;
        rig.devices.front()->corrupt = row.fails;  // finds nothing while the other fails
        rig.devices.front()->hang = row.hangs;
        rig.settings.hang_floor = 100ms;
        const std::string journal_dir = TempHome::make();
        Journal journal(journal_dir + "/found.jsonl");
        std::atomic<int64_t> skew{0};
        SubmitterSettings s;
        s.first_gap = 1ms;
        s.now = [&skew] { return std::chrono::steady_clock::now() + std::chrono::minutes(skew.load()); };
        Submitter submitter(
            [&](const FoundBlock&, const std::atomic<bool>*) -> json {
                if (row.node_answers) return nullptr;
                skew = 11;
                throw RpcTransportError("refused");
            },
            journal, s);
        LoopSettings loop;
        loop.mine_one = true;
        int alive = 0;  // only while every device makes progress
        loop.alive_every = 5ms;
        loop.alive = [&] { ++alive; };
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        rig.start();
        const std::string result = text_of([&] {
            return std::to_string(run_mining_loop(rig.events, rig.workers, submitter, loop, rig.stop).value());
        });
        rig.devices.front()->hang = false;
        rig.workers.clear();
        const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
        std::filesystem::remove_all(journal_dir);
        EXPECT_EQ(result, row.result);
        EXPECT_TRUE(!row.hangs || alive == 0);
        EXPECT_NE(out.find(row.line), std::string::npos) << out;
    }
}

TEST(Reporting, LineFormats) {
    BlockTemplate t;
    t.height = 7;
    t.coinbase_value = 5000000000ull;
    t.target[31] = 0x7f;
    BlockTemplate lp = t;
    lp.longpollid = "x";
    lp.transactions.resize(3);
    lp.nonce_min = 5;
    lp.nonce_max = 9;
    auto stat = [](uint64_t total, int64_t run_ns, float batch_ms) {
        BatchResult b;
        b.hashes = 1000;
        b.elapsed_ms = batch_ms;
        return stat_line(
            {.height = 3, .extranonce = 2, .batch_start = 1024, .total = total, .run_ns = run_ns, .batch = b});
    };
    const std::string work = "[work] height=7 txs=1 coinbasevalue=5000000000 target=7f" + std::string(62, '0');
    const std::string rows[][2] = {
        {format_hashrate(0), "0.00 H/s"},
        {format_hashrate(999.999), "1000.00 H/s"},  // the unit is chosen before rounding
        {format_hashrate(1000), "1.00 kH/s"},
        {format_hashrate(1e6), "1.00 MH/s"},
        {format_hashrate(1234567), "1.23 MH/s"},
        {format_hashrate(1e9), "1.00 GH/s"},
        {format_hashrate(1e12), "1.00 TH/s"},
        {format_hashrate(3e15), "3000.00 TH/s"},
        {work_line(t), work + " nonces=0..4294967295 longpoll=no"},
        {work_line(lp), "[work] height=7 txs=4" + work.substr(21) + " nonces=5..9 longpoll=yes"},
        {stat(3000, 1500000000, 0), "[stat] height=3 extranonce=2 nonce=1024 total=3000 avg=2.00 kH/s batch=0.00 H/s"},
        {stat(3000, 0, 0.5f), "[stat] height=3 extranonce=2 nonce=1024 total=3000 avg=0.00 H/s batch=2.00 MH/s"},
        {stat(UINT64_MAX, 1000000000, 0),
         "[stat] height=3 extranonce=2 nonce=1024 total=18446744073709551615 avg=18446744.07 TH/s batch=0.00 H/s"},
        {redact_url("http://user:s:e@c@host/path@x"), "http://user:***@host/path@x"},
        {redact_url("http://user@host:1/"), "http://user@host:1/"},
        {redact_url("http://host/a:b@c"), "http://host/a:b@c"},
        {redact_url("u:p@host"), "http://u:***@host/"},  // the transport's reading of each spelling
        {redact_url("http:/u:PW@host:1/"), "http://u:***@host:1/"},
        {redact_url("http:///u:PW@host:1/"), "http://u:***@host:1/"},
        {redact_url("u:PW@host:1/?x=http://y"), "http://u:***@host:1/?x=http://y"},
    };
    for (const auto& row : rows) EXPECT_EQ(row[0], row[1]);
}

}  // namespace
}  // namespace vkn
