#include <gtest/gtest.h>

#include "block/template.h"
#include "driver/miner.h"
#include "driver/reporting.h"
#include "hash/sha3t.h"
#include "rpc/long_poller.h"

namespace vkn {
namespace {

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
        BatchResult b{.hashes = 1000, .elapsed_ms = batch_ms};
        return stat_line({.height = 3, .extranonce = 2, .batch_start = 1024, .total = total, .run_ns = run_ns, .batch = b});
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
        {redact_url("u:p@host"), "u:***@host"},
    };
    for (const auto& row : rows) EXPECT_EQ(row[0], row[1]);
}

TEST(Reporting, InstallTemplatePrintsOnlyWhatParses) {
    LongPoller poller(LongPoller::Fetch{}, false);
    testing::internal::CaptureStdout();
    EXPECT_ANY_THROW(install_template(nlohmann::json(nullptr), false, poller));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // the line of good work is checked end to end
}

TEST(Driver, ReportedNonceIsRecheckedOnTheCpu) {
    Header80 header{};
    header[0] = 1;
    Header80 with_nonce = header;
    with_nonce[76] = 0x2a;
    const Hash256 truth = sha3_256t(with_nonce.data(), 80);
    Hash256 max, forged = truth, below = truth;
    max.fill(0xff);
    forged[5] ^= 1;  // not the nonce's hash: a device/CPU mismatch
    for (int i = 0; i < 32 && below[i]-- == 0; ++i) {
    }  // one less than the true hash
    Hash256 cpu{};
    EXPECT_EQ(verify_found(header, max, 42, forged, cpu), FoundCheck::mismatch);
    EXPECT_EQ(cpu, truth);
    EXPECT_EQ(verify_found(header, below, 42, truth, cpu), FoundCheck::above_target);
    EXPECT_EQ(verify_found(header, truth, 42, truth, cpu), FoundCheck::valid);  // equal meets
}

}  // namespace
}  // namespace vkn
