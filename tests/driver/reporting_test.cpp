#include <gtest/gtest.h>

#include "block/template.h"
#include "driver/miner.h"
#include "driver/reporting.h"
#include "hash/sha3t.h"
#include "rpc/long_poller.h"

namespace vkn {
namespace {

TEST(Reporting, FormatHashrate) {
    EXPECT_EQ(format_hashrate(0), "0.00 H/s");
    EXPECT_EQ(format_hashrate(999.999), "1000.00 H/s");  // unit chosen before rounding
    EXPECT_EQ(format_hashrate(1000), "1.00 kH/s");
    EXPECT_EQ(format_hashrate(1234567), "1.23 MH/s");
    EXPECT_EQ(format_hashrate(2.5e9), "2.50 GH/s");
    EXPECT_EQ(format_hashrate(2.5e12), "2.50 TH/s");
    EXPECT_EQ(format_hashrate(3e15), "3000.00 TH/s");
}

TEST(Reporting, WorkLine) {
    BlockTemplate t;
    t.height = 7;
    t.coinbase_value = 5000000000ull;
    t.target[31] = 0x7f;
    EXPECT_EQ(work_line(t), "[work] height=7 txs=1 coinbasevalue=5000000000 target=7f" + std::string(62, '0') +
                                " nonces=0..4294967295 longpoll=no");
    t.longpollid = "x";
    t.transactions.resize(3);
    t.nonce_min = 5;
    t.nonce_max = 9;
    EXPECT_EQ(work_line(t).substr(0, 21), "[work] height=7 txs=4");
    EXPECT_NE(work_line(t).find(" nonces=5..9 longpoll=yes"), std::string::npos);
}

TEST(Reporting, StatLine) {
    StatInputs s;
    s.height = 3;
    s.extranonce = 2;
    s.batch_start = 1024;
    s.total = 3000;
    s.run_ns = 1500000000;  // 1.5 s
    s.batch.hashes = 1000;
    s.batch.elapsed_ms = 0;  // no time: rate 0
    EXPECT_EQ(stat_line(s), "[stat] height=3 extranonce=2 nonce=1024 total=3000 avg=2.00 kH/s batch=0.00 H/s");
    s.batch.elapsed_ms = 0.5f;
    s.run_ns = 0;
    EXPECT_EQ(stat_line(s), "[stat] height=3 extranonce=2 nonce=1024 total=3000 avg=0.00 H/s batch=2.00 MH/s");
    s.total = UINT64_MAX;
    s.run_ns = 1000000000;
    EXPECT_NE(stat_line(s).find("total=18446744073709551615 avg=18446744.07 TH/s"), std::string::npos);
}

TEST(Reporting, InstallTemplatePrintsOnlyWhatParses) {
    RpcConfig c;
    c.url = "http://127.0.0.1:1/";
    RpcClient client(c);
    LongPoller poller(client, false);
    testing::internal::CaptureStdout();
    EXPECT_ANY_THROW(install_template(nlohmann::json(nullptr), false, poller));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    nlohmann::json reply = {{"version", 1}, {"previousblockhash", std::string(64, '0')}, {"coinbasevalue", 50},
                            {"height", 2}, {"curtime", 3}, {"bits", "207fffff"}, {"noncerange", "0000000100000002"}};
    testing::internal::CaptureStdout();
    BlockTemplate t = install_template(reply, false, poller);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[work] height=2 txs=1 coinbasevalue=50 target=7fffff" + std::string(58, '0') +
                  " nonces=1..2 longpoll=no\n");
    EXPECT_EQ(t.nonce_min, 1u);
}

TEST(Driver, ReportedNonceIsRecheckedOnTheCpu) {
    Header80 header{};
    header[0] = 1;
    Header80 with_nonce = header;
    with_nonce[76] = 0x2a;
    const Hash256 truth = sha3_256t(with_nonce.data(), 80);
    Hash256 max;
    max.fill(0xff);
    Hash256 cpu{};
    // A forged batch result whose hash is not the nonce's: a GPU/CPU mismatch.
    Hash256 forged = truth;
    forged[5] ^= 1;
    EXPECT_EQ(verify_found(header, max, 42, forged, cpu), FoundCheck::mismatch);
    EXPECT_EQ(cpu, truth);
    // The true hash, but above the target.
    Hash256 below = truth;
    for (int i = 31; i >= 0; --i) {
        if (below[i] != 0) {
            below[i] -= 1;
            break;
        }
    }
    EXPECT_EQ(verify_found(header, below, 42, truth, cpu), FoundCheck::above_target);
    EXPECT_EQ(verify_found(header, truth, 42, truth, cpu), FoundCheck::valid);  // equal meets
}

TEST(Driver, PasswordInUrlIsNeverShown) {
    EXPECT_EQ(redact_url("http://user:secret@127.0.0.1:8332/"), "http://user:***@127.0.0.1:8332/");
    EXPECT_EQ(redact_url("http://user:s:e@c@host/path@x"), "http://user:***@host/path@x");
    EXPECT_EQ(redact_url("http://user@host:1/"), "http://user@host:1/");
    EXPECT_EQ(redact_url("http://127.0.0.1:8332/"), "http://127.0.0.1:8332/");
    EXPECT_EQ(redact_url("http://host/a:b@c"), "http://host/a:b@c");
    EXPECT_EQ(redact_url("u:p@host"), "u:***@host");
}

}  // namespace
}  // namespace vkn
