/*
 * Exercises the Diffie-Hellman context against a Python peer, against a second context and with
 * hand-picked numbers whose results are known. The calls build on one another: storeKeys checks
 * and keeps the group, generateKeys needs P and G, generateSecret also needs the private key and
 * the peer's public value, and the two getters then return the results as byte strings. Some tests
 * assign privateKey or P directly, to make results predictable or to reach a half-filled state.
 */
#include "kelvgss/AlgDH.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>

#include "tests/kelvgss/CryptoTestUtil.h"
#include "tests/kelvgss/RecordingLogger.h"

namespace kelvgss {
namespace {

using test::Bytes;
using test::hex;
using test::kFfdhe2048;
using test::unhex;

const Bytes kTwo = {2};

// Reads the bytes as a big-endian number, so leading zeros do not count: {0, 0, 1} is 1.
bigNum number(const Bytes& aby) { return bigNum(BN_bin2bn(aby.data(), static_cast<int>(aby.size()), nullptr)); }

// Gives P - uSub in the fewest bytes that hold it; used for the values at the upper edge of the
// accepted range.
Bytes minus(const Bytes& abyP, unsigned long uSub) {
  bigNum p = number(abyP);
  BN_sub_word(p.get(), uSub);
  Bytes aby(static_cast<std::size_t>(BN_num_bytes(p.get())));
  BN_bn2bin(p.get(), aby.data());
  return aby;
}

class DhTest : public ::testing::Test {
 protected:
  test::RecordingLogger logger{false, false};
  Bytes pub, secret;
};

// Our side against the `cryptography` package as the server, once with the prime as it is and
// once sent with a leading zero byte: the encodings are as wide as the prime was sent.
TEST_F(DhTest, AgreesWithAnIndependentPeer) {
  for (const bool bLeadingZero : {false, true}) {
    SCOPED_TRACE(bLeadingZero ? "prime with a leading zero byte" : "prime as it is");
    Bytes p = kFfdhe2048;
    if (bLeadingZero) p.insert(p.begin(), 0);
    algDHCtx dh;
    ASSERT_EQ(dh.storeKeys(logger, p, kTwo).Major, ALG_SUCCESS);
    // Both lengths follow the prime as sent, 256 bytes or 257 with the extra zero, and not its
    // numeric size.
    EXPECT_EQ(dh.pubKeyLen, static_cast<int>(p.size()));
    EXPECT_EQ(dh.secKeyLen, static_cast<int>(p.size()));
    ASSERT_EQ(dh.generateKeys(logger).Major, ALG_SUCCESS);
    ASSERT_EQ(dh.getPublicKey(logger, pub).Major, ALG_SUCCESS);
    ASSERT_EQ(pub.size(), p.size());
    if (bLeadingZero) {
      EXPECT_EQ(pub[0], 0);
    }

    // The peer gets the prime without the extra zero. The number is the same, so the secret must
    // agree although our encodings are one byte wider.
    const nlohmann::json answer = test::runPythonPeer(
        "dh_peer.py", {{"p", hex(kFfdhe2048)}, {"g", "02"}, {"client_public", hex(pub)}});
    const Bytes peerPublic = unhex(answer["peer_public"].get<std::string>());
    const Bytes expectedSecret = unhex(answer["secret"].get<std::string>());
    ASSERT_EQ(dh.generateSecret(logger, peerPublic).Major, ALG_SUCCESS);
    ASSERT_EQ(dh.getSecretKey(logger, secret).Major, ALG_SUCCESS);
    ASSERT_EQ(secret.size(), p.size());
    // Left-aligned: the secret's own bytes first, zeros after them.
    Bytes expected = expectedSecret;
    // With the 257-byte prime even a full 256-byte secret gets one zero at its end.
    expected.resize(p.size(), 0);
    EXPECT_EQ(hex(secret), hex(expected));
  }
}

TEST_F(DhTest, PublicKeyRightAlignedSecretLeftAligned) {
  algDHCtx dh;
  ASSERT_EQ(dh.storeKeys(logger, kFfdhe2048, kTwo).Major, ALG_SUCCESS);
  dh.privateKey = number({8});  // an existing private key is kept: 2^8 = 256
  ASSERT_EQ(dh.generateKeys(logger).Major, ALG_SUCCESS);
  ASSERT_EQ(dh.getPublicKey(logger, pub).Major, ALG_SUCCESS);
  // 256 is 0x0100, two bytes, so 254 zeros in front fill the 256-byte width.
  Bytes expected(254, 0);
  expected.insert(expected.end(), {0x01, 0x00});
  EXPECT_EQ(pub, expected);

  // With private key 1 the secret is the peer's value itself.
  dh.privateKey = number({1});
  ASSERT_EQ(dh.generateSecret(logger, Bytes{0x01, 0x02}).Major, ALG_SUCCESS);
  ASSERT_EQ(dh.getSecretKey(logger, secret).Major, ALG_SUCCESS);
  expected = {0x01, 0x02};
  // The same two-byte size as above, but here the zeros go behind the value. Mixing up the two
  // alignments would change the bytes handed on.
  expected.resize(256, 0);
  EXPECT_EQ(secret, expected);

  // Values that need 255 bytes: the public key gets one leading zero, the secret one trailing zero.
  Bytes value255(255, 0xAB);
  value255[0] = 0x01;
  algDHCtx dh255;
  // The value serves as generator too: with private key 1 the public key is the generator itself.
  ASSERT_EQ(dh255.storeKeys(logger, kFfdhe2048, value255).Major, ALG_SUCCESS);
  dh255.privateKey = number({1});
  ASSERT_EQ(dh255.generateKeys(logger).Major, ALG_SUCCESS);
  ASSERT_EQ(dh255.getPublicKey(logger, pub).Major, ALG_SUCCESS);
  expected = {0};
  expected.insert(expected.end(), value255.begin(), value255.end());
  EXPECT_EQ(pub, expected);
  ASSERT_EQ(dh255.generateSecret(logger, value255).Major, ALG_SUCCESS);
  ASSERT_EQ(dh255.getSecretKey(logger, secret).Major, ALG_SUCCESS);
  expected = value255;
  expected.push_back(0);
  EXPECT_EQ(secret, expected);
}

TEST_F(DhTest, DrawnKeysDifferAndAreKept) {
  algDHCtx a, b;
  ASSERT_EQ(a.storeKeys(logger, kFfdhe2048, kTwo).Major, ALG_SUCCESS);
  ASSERT_EQ(b.storeKeys(logger, kFfdhe2048, kTwo).Major, ALG_SUCCESS);
  ASSERT_EQ(a.generateKeys(logger).Major, ALG_SUCCESS);
  ASSERT_EQ(b.generateKeys(logger).Major, ALG_SUCCESS);
  Bytes pubA, pubB, pubA2;
  ASSERT_EQ(a.getPublicKey(logger, pubA).Major, ALG_SUCCESS);
  ASSERT_EQ(b.getPublicKey(logger, pubB).Major, ALG_SUCCESS);
  // No private key was set, so each context draws its own.
  EXPECT_NE(pubA, pubB);
  // A second call keeps the private key already drawn, so the public key sent to a peer stays
  // valid.
  ASSERT_EQ(a.generateKeys(logger).Major, ALG_SUCCESS);
  ASSERT_EQ(a.getPublicKey(logger, pubA2).Major, ALG_SUCCESS);
  EXPECT_EQ(pubA, pubA2);
  Bytes secretA, secretB;
  ASSERT_EQ(a.generateSecret(logger, pubB).Major, ALG_SUCCESS);
  ASSERT_EQ(b.generateSecret(logger, pubA).Major, ALG_SUCCESS);
  ASSERT_EQ(a.getSecretKey(logger, secretA).Major, ALG_SUCCESS);
  ASSERT_EQ(b.getSecretKey(logger, secretB).Major, ALG_SUCCESS);
  EXPECT_EQ(secretA, secretB);
}

// The server's group and public value are checked: a short prime, and a generator or public value
// outside 2..P-2, would leave the secret guessable.
TEST_F(DhTest, RefusesWeakGroupsAndPublicValues) {
  const Bytes p1024(128, 0xFF);
  struct groupCase {
    const char* pcWhat;
    Bytes p, g;
  };
  // Each row spoils one parameter. 256 bytes of 0x7F are as wide as a good prime but have the top
  // bit clear, which makes 2047 bits, so the size check has to count bits and not bytes.
  const groupCase aGroups[] = {
      {"1024-bit prime", p1024, kTwo},
      {"2047-bit prime", Bytes(256, 0x7F), kTwo},
      {"generator 0", kFfdhe2048, {0}},
      {"generator 1", kFfdhe2048, {1}},
      {"generator P-1", kFfdhe2048, minus(kFfdhe2048, 1)},
      {"generator P", kFfdhe2048, kFfdhe2048},
      {"empty prime", {}, kTwo},
      {"empty generator", kFfdhe2048, {}},
  };
  for (const groupCase& c : aGroups) {
    algDHCtx dh;
    QjgssStatus status = dh.storeKeys(logger, c.p, c.g);
    EXPECT_EQ(status.Major, ALG_FAILURE) << c.pcWhat;
    EXPECT_EQ(status.Minor, ALG_ERR_DH_ERROR_INVALID_PARAMETER) << c.pcWhat;
    // A refused group must not be left behind in the context.
    EXPECT_FALSE(dh.P) << c.pcWhat;
  }
  algDHCtx dh;
  ASSERT_EQ(dh.storeKeys(logger, kFfdhe2048, minus(kFfdhe2048, 2)).Major, ALG_SUCCESS) << "G = P-2";
  ASSERT_EQ(dh.generateKeys(logger).Major, ALG_SUCCESS);
  // Covers 0, 1, a 1 hidden behind leading zeros, P-1 and P itself.
  for (const Bytes& peer : {Bytes{0}, Bytes{1}, Bytes{0, 0, 1}, minus(kFfdhe2048, 1), kFfdhe2048}) {
    QjgssStatus status = dh.generateSecret(logger, peer);
    EXPECT_EQ(status.Minor, ALG_ERR_DH_ERROR_INVALID_PARAMETER) << hex(peer).substr(0, 8);
    EXPECT_FALSE(dh.secretKey);
  }
  // The edges 2 and P-2 are accepted. They come after the loop because a success would set
  // secretKey, which the loop expects to be unset.
  EXPECT_EQ(dh.generateSecret(logger, kTwo).Major, ALG_SUCCESS);
  EXPECT_EQ(dh.generateSecret(logger, minus(kFfdhe2048, 2)).Major, ALG_SUCCESS);
}

TEST_F(DhTest, StatusesOfMissingState) {
  algDHCtx dh;
  EXPECT_EQ(dh.generateKeys(logger).Minor, ALG_ERR_DH_P_KEY_NOT_SET);
  EXPECT_EQ(dh.generateSecret(logger, kTwo).Minor, ALG_ERR_DH_P_KEY_NOT_SET);
  EXPECT_EQ(dh.getPublicKey(logger, pub).Minor, ALG_ERR_DH_PUB_KEY_NOT_GEN);
  EXPECT_EQ(dh.getSecretKey(logger, secret).Minor, ALG_ERR_DH_CANNOT_GET_MP_SEC);
  // Set directly because storeKeys takes P and G together; this reaches the check for G alone.
  dh.P = number(kFfdhe2048);
  EXPECT_EQ(dh.generateKeys(logger).Minor, ALG_ERR_DH_G_KEY_NOT_SET);
  EXPECT_EQ(dh.generateSecret(logger, kTwo).Minor, ALG_ERR_DH_G_KEY_NOT_SET);
  ASSERT_EQ(dh.storeKeys(logger, kFfdhe2048, kTwo).Major, ALG_SUCCESS);
  EXPECT_EQ(dh.generateSecret(logger, kTwo).Minor, ALG_ERR_DH_CANNOT_COMPUTE_KEY)
      << "no private key yet";
  ASSERT_EQ(dh.generateKeys(logger).Major, ALG_SUCCESS);
  // An empty peer value fails with minor 0 and no error object, so only Major tells the caller
  // that it failed.
  QjgssStatus empty = dh.generateSecret(logger, {});
  EXPECT_EQ(empty.Major, ALG_FAILURE);
  EXPECT_EQ(empty.Minor, 0u);
  EXPECT_TRUE(empty.Err.IsNil());
}

TEST_F(DhTest, LogsShowLengthsAndThePublicKeyButNoSecret) {
  test::RecordingLogger debug(true, true);
  algDHCtx dh;
  ASSERT_EQ(dh.storeKeys(debug, kFfdhe2048, kTwo).Major, ALG_SUCCESS);
  ASSERT_EQ(dh.generateKeys(debug).Major, ALG_SUCCESS);
  ASSERT_EQ(dh.getPublicKey(debug, pub).Major, ALG_SUCCESS);
  // The peer works with the fixture's logger, so the log searched below holds only the lines of
  // dh.
  algDHCtx peer;
  Bytes peerPub;
  ASSERT_EQ(peer.storeKeys(logger, kFfdhe2048, kTwo).Major, ALG_SUCCESS);
  ASSERT_EQ(peer.generateKeys(logger).Major, ALG_SUCCESS);
  ASSERT_EQ(peer.getPublicKey(logger, peerPub).Major, ALG_SUCCESS);
  ASSERT_EQ(dh.generateSecret(debug, peerPub).Major, ALG_SUCCESS);
  ASSERT_EQ(dh.getSecretKey(debug, secret).Major, ALG_SUCCESS);
  const std::string sLog = debug.all();
  EXPECT_NE(sLog.find("TRACE > enter algDHCtx storeKeys"), std::string::npos);
  EXPECT_NE(sLog.find("TRACE < leave algDHGenerateKey"), std::string::npos);
  EXPECT_NE(sLog.find("TRACE > enter algDHCtx generateSecret"), std::string::npos);
  // The public key may be logged: its length comes first, then a dump that starts at offset 0 on a
  // new line.
  EXPECT_NE(sLog.find("DEBUG getPublicKey len=256\n00000000  "), std::string::npos);
  test::expectNotInLog(sLog, secret, "the secret");
  // Taken straight from the context, since the search needs the real bytes of the private key.
  Bytes privateKey(static_cast<std::size_t>(BN_num_bytes(dh.privateKey.get())));
  BN_bn2bin(dh.privateKey.get(), privateKey.data());
  test::expectNotInLog(sLog, privateKey, "the private key");
}

}  // namespace
}  // namespace kelvgss
