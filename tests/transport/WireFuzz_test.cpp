// Seeded mutation runs over the parsers of peer input: every mutated input sits in a buffer of
// exactly its own size, so any read past it stops the run under AddressSanitizer. A parse may
// fail, but only as an internal failure, and what it accepts must be consistent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>

#include "core/Config.h"
#include "core/KelvorinConnection.h"
#include "transport/NetUtil.h"
#include "transport/ProxySupport.h"
#include "transport/WireProtocol.h"
#include "requests/KelvorinRows.h"

using namespace kelvorinsql;

namespace {

// Slower tests divide this: a third gives 5000 rounds, a thirtieth 500, a fiftieth 300.
constexpr int ITERATIONS = 15000;

// Damages copies of valid inputs. The generator is seeded by the caller, and numbers are reduced
// with a plain remainder rather than a library distribution, whose results may differ between
// standard libraries. The same seed and inputs thus give the same sequence, and a failing
// iteration can be repeated.
class Mutator {
 public:
  explicit Mutator(std::uint32_t uSeed) : m_rng(uSeed) {}

  Bytes mutate(const Bytes& abySeed) {
    Bytes aby = abySeed;
    // One to four steps are stacked, so a wrong length can meet a truncation in the same input.
    int nSteps = 1 + static_cast<int>(below(4));
    for (int i = 0; i < nSteps; ++i) step(aby);
    return aby;
  }

 private:
  // Returns a value from 0 to n - 1. For n == 0 it returns 0, as the remainder would be undefined.
  std::size_t below(std::size_t n) { return n == 0 ? 0 : m_rng() % n; }

  void step(Bytes& aby) {
    // Values at the edges where parsers tend to slip: empty and tiny counts, and both sides of the
    // sign bit.
    static constexpr std::uint8_t aInteresting8[] = {0, 1, 3, 4, 7, 8, 0x7F, 0x80, 0xFF};
    static constexpr std::uint16_t aInteresting16[] = {0, 1, 3, 4, 5, 7, 8, 0x7FFF, 0x8000, 0xFFFF};
    // Earlier steps may have emptied the buffer, so the cases that need existing bytes check for
    // them and otherwise do nothing.
    switch (below(7)) {
      case 0:
        if (!aby.empty()) aby[below(aby.size())] ^= static_cast<std::uint8_t>(1u << below(8));
        break;
      case 1:
        if (!aby.empty()) aby[below(aby.size())] = aInteresting8[below(std::size(aInteresting8))];
        break;
      case 2:
        if (aby.size() >= 2) {
          // One time in three the value is the buffer's size or one off it, aimed at length
          // fields: 20 bytes give 19, 20 or 21. The size is at least 2 here, so the subtraction
          // cannot wrap.
          std::uint16_t u = below(3) == 0 ? static_cast<std::uint16_t>(aby.size() + below(3) - 1)
                                          : aInteresting16[below(std::size(aInteresting16))];
          // The bound size - 1 leaves room for the second byte: in 10 bytes the last possible
          // offset is 8.
          putShort(&aby[below(aby.size() - 1)], u);
        }
        break;
      case 3:
        // Cuts to any length from 0 up to the present one, which leaves the buffer unchanged.
        aby.resize(below(aby.size() + 1));
        break;
      case 4: {
        std::size_t nAt = below(aby.size() + 1);
        std::size_t n = 1 + below(8);
        // The position is computed anew for each byte, since an insertion may move the buffer and
        // invalidate iterators.
        for (std::size_t i = 0; i < n; ++i) {
          aby.insert(aby.begin() + static_cast<std::ptrdiff_t>(nAt),
                     static_cast<std::uint8_t>(m_rng()));
        }
        break;
      }
      case 5:
        if (!aby.empty()) {
          std::size_t nAt = below(aby.size());
          // Limited to what follows nAt, so the erased range ends inside the buffer: with 10 bytes
          // and nAt 8, at most 2 go.
          std::size_t n = 1 + below(std::min<std::size_t>(16, aby.size() - nAt));
          aby.erase(aby.begin() + static_cast<std::ptrdiff_t>(nAt),
                    aby.begin() + static_cast<std::ptrdiff_t>(nAt + n));
        }
        break;
      default:
        if (!aby.empty()) {
          std::size_t nAt = below(aby.size());
          std::size_t n = 1 + below(std::min<std::size_t>(32, aby.size() - nAt));
          // The chunk is copied out first, because a vector must not be given a range of its own
          // elements to insert.
          Bytes abyChunk(aby.begin() + static_cast<std::ptrdiff_t>(nAt),
                         aby.begin() + static_cast<std::ptrdiff_t>(nAt + n));
          aby.insert(aby.begin() + static_cast<std::ptrdiff_t>(below(aby.size() + 1)),
                     abyChunk.begin(), abyChunk.end());
        }
        break;
    }
  }

  std::mt19937 m_rng;
};

// Checks the seeds unchanged, then the mutated ones, taking the seeds in turn. Each test passes
// its own uSeed.
void run(const std::vector<Bytes>& aabySeeds, std::uint32_t uSeed,
         const std::function<void(ByteSpan)>& fnCheck, int nIterations = ITERATIONS) {
  Mutator mutator(uSeed);
  for (const Bytes& aby : aabySeeds) fnCheck(aby);
  for (int i = 0; i < nIterations; ++i) {
    const Bytes aby = mutator.mutate(aabySeeds[static_cast<std::size_t>(i) % aabySeeds.size()]);
    fnCheck(aby);
    // An ASSERT in fnCheck only leaves the lambda, so the loop must look for failures itself. A
    // failure on an unmutated seed also shows up here, as iteration 0.
    if (testing::Test::HasFailure()) {
      ADD_FAILURE() << "stopped at iteration " << i;
      return;
    }
  }
}

// Returns void, as ASSERT macros require, which also lets the checks write "return
// expectInternalFailure(...)".
void expectInternalFailure(const platform::Error& err) {
  ASSERT_TRUE(err.Is(platform::ErrorKind::InternalFailure)) << err.Text();
}

// The length is passed in rather than taken from abyData, because the formats differ: configSeed()
// counts the data alone, gtwSeed() includes the four header bytes.
Bytes withHeader(std::uint16_t uType, std::uint16_t uLength, const Bytes& abyData) {
  Bytes aby;
  appendShort(aby, uType);
  appendShort(aby, uLength);
  appendBytes(aby, abyData);
  return aby;
}

// Counts upward from uFrom and wraps after 255, so filled(3, 9) is 9, 10, 11. Distinct bytes make
// a shifted read visible.
Bytes filled(std::size_t n, std::uint8_t uFrom) {
  Bytes aby(n);
  for (std::size_t i = 0; i < n; ++i) aby[i] = static_cast<std::uint8_t>(uFrom + i);
  return aby;
}

// Builds a config response in which counts precede the lists they describe, followed by items of
// type, length and data. Mutations that hit a count are the interesting ones, as the test compares
// counts with list sizes.
Bytes configSeed() {
  Bytes aby;
  appendInt(aby, 1);
  appendInt(aby, 2);
  appendShort(aby, 10);
  appendShort(aby, 2);
  appendBytes(aby, Bytes{0x3F, 0xFF, 1, 0, 0x3F, 0xFE, 1, 0});
  appendShort(aby, 2);
  appendBytes(aby, Bytes{0, 0, 0, 1});
  appendBytes(aby, Bytes{127, 0});
  appendShort(aby, 1);
  appendBytes(aby, Bytes{63, 0});
  Bytes abyName = {'U', 'T', 'F', '8'};
  // The name field has a fixed width of 30 bytes, padded with blanks.
  abyName.resize(30, ' ');
  appendBytes(aby, abyName);
  appendBytes(aby, Bytes{'N', 1});
  // The 11 characters of the version text start at offset 30 of a blank field of 62 bytes.
  Bytes abyVersions(62, ' ');
  std::copy_n("17.20.03.25", 11, abyVersions.begin() + 30);
  for (auto [uType, abyData] :
       std::initializer_list<std::pair<std::uint16_t, Bytes>>{{1, {'A'}},
                                                              {6, {1, 'I'}},
                                                              {7, filled(140, 1)},
                                                              {8, filled(3, 9)},
                                                              {9, {1}},
                                                              {10, filled(30, 1)},
                                                              {11, filled(33, 1)},
                                                              {12, filled(6, 1)},
                                                              {13, abyVersions},
                                                              {14, filled(4, 1)}}) {
    appendBytes(aby, withHeader(uType, static_cast<std::uint16_t>(abyData.size()), abyData));
  }
  return aby;
}

Bytes gtwSeed(bool bAPH) {
  Bytes abyBody = {0, 0, 0, 1};
  // Two strings, each behind a two-byte length: 3 and "cid", 4 and "http".
  Bytes abyIdp = {0, 3, 'c', 'i', 'd', 0, 4, 'h', 't', 't', 'p'};
  for (auto [uType, abyData] :
       std::initializer_list<std::pair<std::uint16_t, Bytes>>{{1, {1}},
                                                              {2, {17, 20, 3, 5}},
                                                              {3, {}},
                                                              {4, {0, 9}},
                                                              {5, {}},
                                                              {6, {}},
                                                              {7, {}},
                                                              {10, {1}},
                                                              {12, {2}},
                                                              {15, abyIdp},
                                                              {16, {1, 1}},
                                                              {17, {0, 2, 'o', 'i'}},
                                                              {99, {7, 7}}}) {
    // The length covers the item's own header, so the empty item of type 3 has length 4.
    appendBytes(abyBody,
                withHeader(uType, static_cast<std::uint16_t>(abyData.size() + 4), abyData));
  }
  return makeParcelEx(bAPH, PCLGTWCONFIG, {abyBody});
}

// Mixes both header forms and includes a parcel without a body, so the walk has to switch between
// header sizes.
Bytes parcelsSeed() {
  Bytes aby;
  appendBytes(aby, makeParcelEx(false, PCLSUCCESS, {filled(20, 0)}));
  appendBytes(aby, makeParcelEx(true, PCLMULTIPARTRECORD, {filled(5, 0)}));
  appendBytes(aby, makeParcelEx(false, PCLENDSTATEMENT, {}));
  appendBytes(aby, makeParcelEx(false, PCLENDREQUEST, {Bytes{1}}));
  return aby;
}

}  // namespace

TEST(WireFuzz, ParcelWalk) {
  run({parcelsSeed(), makeParcelEx(false, PCLERROR, {filled(12, 0)})}, 1, [](ByteSpan aby) {
    auto parcels = getParcelHeadersFromCurrent(aby);
    if (!parcels) return expectInternalFailure(parcels.err());
    std::size_t nOffset = 0;
    for (ByteSpan abyParcel : *parcels) {
      // The parcels are views into the input itself, each starting where the one before ended.
      ASSERT_EQ(abyParcel.data(), aby.data() + nOffset);
      auto body = constrainedParcelBody(abyParcel);
      ASSERT_TRUE(body.ok()) << body.err().Text();
      auto header = readParcelHeader(abyParcel);
      ASSERT_TRUE(header.ok());
      nOffset += header->uLength;
      auto next = peekNextCookedParcelFlavor(abyParcel);
      // After the last parcel there is nothing to peek at, which is reported as flavor 0 and not
      // as an error.
      if (nOffset == aby.size()) {
        ASSERT_EQ(next.value(), 0);
      } else if (next.ok()) {
        // The peeked flavor comes without the top bit of the two raw bytes, so raw 0x8008 has to
        // compare as 8.
        ASSERT_EQ(next.value(), getShort(aby.data() + nOffset) & 0x7FFF);
      } else {
        expectInternalFailure(next.err());
      }
    }
    // The lengths must add up to the whole input, with no byte left over or counted twice.
    ASSERT_EQ(nOffset, aby.size());
  });
}

TEST(WireFuzz, ConfigResponse) {
  DetachedErrorSource con;
  run({configSeed()}, 2, [&](ByteSpan aby) {
    auto c = parseConfigResponse(con, aby);
    if (!c) return expectInternalFailure(c.err());
    // A mutated count must either be rejected or be matched by as many entries; code that loops up
    // to the count relies on that.
    ASSERT_EQ((*c)->M_aVProcs.size(), (*c)->M_uIFPCount);
    ASSERT_EQ((*c)->M_auAMPNumbers.size(), (*c)->M_uAMPCount);
    ASSERT_EQ((*c)->M_aCharsets.size(), (*c)->M_uCharsetCount);
  });
}

TEST(WireFuzz, GatewayConfig) {
  DetachedErrorSource con;
  run({gtwSeed(false), gtwSeed(true)}, 3, [&](ByteSpan aby) {
    auto g = parseGtwConfig(con, aby);
    if (!g) return expectInternalFailure(g.err());
    // Formatting the result also makes the accepted values go through the JSON writer.
    ASSERT_FALSE((*g)->toJSON().empty());
  });
}

namespace {

// Wraps the parcel in a whole response message, so that mutations also strike the message header.
Bytes responseSeed(const Bytes& abyParcel) {
  return makeMessage(MESSAGE_CLASS_RESPONSE, MESSAGE_KIND_START, 0, 0, 0, 191, {abyParcel});
}

// An error of a reader is either an internal failure or one of the driver's own error texts.
void expectKnownError(const platform::Error& err) {
  // No error at all is fine too, so callers can pass on whatever a reader returned.
  if (!err || err.Is(platform::ErrorKind::InternalFailure)) return;
  ASSERT_TRUE(err.Text().starts_with("[Version ")) << err.Text();
}

}  // namespace

TEST(WireFuzz, ConnectionParcelReaders) {
  // The one connection serves all rounds, so a reader also runs with whatever state earlier inputs
  // left in it.
  kelvorinConnection con{ConParams{}};
  // This body and the next end in a text behind a two-byte length: 0, 2, then "ok".
  Bytes abySuccess = {0, 1, 0, 0, 0, 5, 0, 0, 0, 2, 0, 11, 0, 2, 'o', 'k'};
  Bytes abyError = {0, 1, 0, 0, 0x0C, 0xA3, 0, 3, 'a', 'b', 'c'};
  Bytes abyStatus = {0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 9};
  appendBytes(abyStatus, filled(16, 0));
  // An item made of a two-byte type 1, a four-byte length 9 and exactly nine bytes of data. The
  // next line adds one of type 2 with a single byte.
  appendBytes(abyStatus, Bytes{0, 1, 0, 0, 0, 9, 0, 7, 0, 1, 0, 0, 0, 1, 'w'});
  appendBytes(abyStatus, Bytes{0, 2, 0, 0, 0, 1, 0});
  const std::vector<Bytes> aabySeeds = {
      responseSeed(makeParcelEx(false, PCLSUCCESS, {abySuccess})),
      responseSeed(makeParcelEx(false, PCLERROR, {abyError})),
      responseSeed(makeParcelEx(true, PCLFAILURE, {abyError})),
      responseSeed(makeParcelEx(false, PCLSTMTSTATUS, {abyStatus})),
  };
  run(
      aabySeeds, 4,
      [&](ByteSpan aby) {
        expectKnownError(con.processMessageSuccessOrError(aby, true));
        // Without a byte after the message header there is no parcel to read, and subspan() must
        // not start beyond the end.
        if (aby.size() <= MESSAGE_HEADER_LENGTH) return;
        ByteSpan abyParcel = aby.subspan(MESSAGE_HEADER_LENGTH);
        // All readers get the same bytes whatever parcel flavor they hold, so each also meets
        // parcels meant for another.
        expectKnownError(con.processSuccessParcel(abyParcel).err());
        expectKnownError(con.processStatementStatusParcel(abyParcel).err());
        expectKnownError(con.processErrorParcel(platform::Error(), abyParcel).err());
        expectKnownError(con.retrieveErrorParcelDetails(abyParcel).err());
        expectKnownError(con.processLSNParcel(abyParcel));
        expectKnownError(con.processSecurityPolicyParcel(abyParcel));
      },
      ITERATIONS / 3);  // error texts with their frame lines make each round slower
}

namespace {

// A stream over bytes in memory, handed out in small pieces so that lines cross buffer refills.
class MemorySocket final : public platform::Socket {
 public:
  // Only a view is kept, so the bytes must outlive the socket.
  explicit MemorySocket(ByteSpan aby) : m_aby(aby) {}
  platform::Result<std::size_t> Read(std::span<std::uint8_t> aby) override {
    // Checked before the end of the data, so an empty request yields 0 and not the end-of-stream
    // error.
    if (aby.empty()) return std::size_t{0};
    if (m_n == m_aby.size()) return platform::ErrStreamEnd();
    // At most 1000 bytes per call, so the seed's filler lines of over 4000 bytes need several
    // reads.
    std::size_t n = std::min({aby.size(), m_aby.size() - m_n, std::size_t{1000}});
    std::memcpy(aby.data(), m_aby.data() + m_n, n);
    m_n += n;
    return n;
  }
  platform::Result<std::size_t> Write(std::span<const std::uint8_t> aby) override {
    // Writes are dropped but reported as complete.
    return aby.size();
  }
  // Reads from memory do not wait, so deadlines have no effect.
  void SetReadDeadline(platform::SocketClock::time_point) override {}
  void SetWriteDeadline(platform::SocketClock::time_point) override {}
  platform::Error Close() override { return {}; }
  platform::Error CloseAbortive() override { return {}; }
  bool IsClosed() const override { return false; }
  std::string LocalAddr() const override { return {}; }
  std::string RemoteAddr() const override { return {}; }

 private:
  ByteSpan m_aby;
  std::size_t m_n = 0;
};

Bytes textSeed(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string repeated(std::string_view s, std::size_t n) {
  std::string sOut;
  sOut.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) sOut.append(s);
  return sOut;
}

}  // namespace

// Reply headers from a server or proxy, short and far beyond the bounds of a line and a block.
TEST(WireFuzz, HttpHeaderReader) {
  // The filler seed has 20 lines of 4012 bytes, 80240 in all, to press on the block limit, while
  // the "x" seed presses on the line limit. The last seed is mostly empty lines.
  const std::vector<Bytes> aabySeeds = {
      textSeed("HTTP/1.1 200 Connection established\r\nVia: p\r\n\r\nrest"),
      textSeed("HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n"),
      textSeed("HTTP/1.1 200 " + std::string(3 * MAX_HTTP_HEADER_LINE, 'x') + "\r\n\r\n"),
      textSeed("HTTP/1.1 200 OK\r\n" + repeated("X-Filler: " + std::string(4000, 'f') + "\r\n", 20) +
               "\r\n"),
      textSeed(std::string(2 * MAX_HTTP_HEADER_LINE, '\n') + "\r\n"),
  };
  run(
      aabySeeds, 5,
      [&](ByteSpan aby) {
        MemorySocket sock(aby);
        HttpHeaders hdr = readHttpHeaders(sock);
        // The bounds hold whether or not reading failed, so they are checked before hdr.err is
        // looked at.
        ASSERT_LE(hdr.abyRaw.size(), MAX_HTTP_HEADER_BLOCK);
        std::size_t nLines = 0;
        for (const std::string& sLine : hdr.asLines) {
          ASSERT_LT(sLine.size(), MAX_HTTP_HEADER_LINE);
          nLines += sLine.size();
        }
        // The lines are cut from the raw block, so together they cannot be longer than it.
        ASSERT_LE(nLines, hdr.abyRaw.size());
        if (!hdr.err) {
          std::string_view sRaw(reinterpret_cast<const char*>(hdr.abyRaw.data()), hdr.abyRaw.size());
          // A header read without error ends at a line break. In the first seed, "rest" after the
          // blank line must therefore stay out of abyRaw.
          ASSERT_TRUE(sRaw.ends_with("\r\n"));
        }
        // front() must not be called on an empty list, which is what remains if no line was read.
        std::string_view sFirst = hdr.asLines.empty() ? "" : std::string_view(hdr.asLines.front());
        HttpStatus st = parseHttpHeader(sFirst);
        if (st.bMatched || isProxyTunnelEstablished(sFirst)) {
          ASSERT_TRUE(sFirst.starts_with("HTTP/"));
        }
        // The same line unbounded in length still parses without deep recursion.
        std::string_view sAll(reinterpret_cast<const char*>(aby.data()), aby.size());
        (void)parseHttpHeader(sAll);
        (void)isProxyTunnelEstablished(sAll);
      },
      ITERATIONS / 30);  // long inputs: each round reads up to a whole header block
}

// Dumps of identity-provider exchanges, with credentials of every length: whatever surrounds
// them, the secrets of well-formed credential lines, form fields and JSON members never remain.
TEST(WireFuzz, HttpSecretMasking) {
  // Repeated to 132000 characters, so that a matcher which recurses per character would run deep.
  const std::string sLongToken = repeated("eyJhbGciOi.", 12000);
  // The JSON seeds hold escaped quotes, which do not end the value, and a string of 100000
  // backslashes that is never closed.
  const std::vector<Bytes> aabySeeds = {
      textSeed("POST /t HTTP/1.0\r\nAuthorization: Bearer " + sLongToken + "\r\nCookie: a=b\r\n\r\n"),
      textSeed("grant_type=password&password=" + repeated("p%40", 30000) + "&code=c1"),
      textSeed("{\"access_token\": \"" + repeated("a\\\"b", 30000) + "\", \"id_token\":\"x\"}"),
      textSeed("{\"refresh_token\":\"" + repeated("\\\\", 50000)),
  };
  // One secret in each of the three forms: header line, form field and JSON member. Each brings
  // its own delimiter, so it stays well-formed after any text.
  const std::string sTail =
      "\nAuthorization: Bearer TOPSECRET\r\n&password=TOPSECRET&x=1\n{\"client_secret\" : \"TOPSECRET\"}";
  run(
      aabySeeds, 6,
      [&](ByteSpan aby) {
        std::string sText(reinterpret_cast<const char*>(aby.data()), aby.size());
        // The tail is added after the mutation and so stays intact; only what precedes it varies.
        std::string sMasked = maskHttpSecrets(sText + sTail);
        // The message is cut to 200 characters because the text can exceed 100000.
        ASSERT_EQ(sMasked.find("TOPSECRET"), std::string::npos) << sMasked.substr(0, 200);
      },
      ITERATIONS / 50);
}

TEST(WireFuzz, ResponseBundles) {
  // No socket: a Continue that the cursor asks for fails as a closed connection.
  kelvorinConnection con{ConParams{}};
  // No logon takes place, so the configuration that it would supply is set by hand.
  auto cfg = std::make_shared<config>();
  cfg->M_uMaxResponseSizeInBytes = 100000;
  con.m_config = cfg;
  // The statement is given a pointer to con, which is declared earlier and therefore destroyed
  // later.
  auto stmt = std::make_shared<kelvorinStatement>(&con, "SELECT 1");
  Bytes abySuccess = {0, 1, 0, 0, 0, 5, 0, 0, 0, 2, 0, 1, 0, 2, 'o', 'k'};
  Bytes abyError = {0, 2, 0, 0, 0x0C, 0xA3, 0, 3, 'a', 'b', 'c'};
  Bytes abyStatus = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1};
  appendBytes(abyStatus, filled(16, 0));
  // Joins parcels without a message header, since the check hands the bytes straight to the parcel
  // walk.
  auto seed = [](std::initializer_list<Bytes> aabyParcels) {
    Bytes aby;
    for (const Bytes& abyParcel : aabyParcels) appendBytes(aby, abyParcel);
    return aby;
  };
  // The closing pair for most seeds. The failure seed ends with the request parcel alone.
  const Bytes abyEnd = seed({makeParcelEx(false, PCLENDSTATEMENT, {}), makeParcelEx(false, PCLENDREQUEST, {})});
  const std::vector<Bytes> aabySeeds = {
      seed({makeParcelEx(false, PCLSUCCESS, {abySuccess}), abyEnd}),
      seed({makeParcelEx(false, PCLSTMTSTATUS, {abyStatus}), makeParcelEx(false, PCLRESULTSET, {}),
            makeParcelEx(false, PCLDATAINFO, {Bytes{0, 1, 1, 0xC1, 0, 4}}),
            makeParcelEx(true, PCLRECORD, {filled(6, 0)}), abyEnd}),
      seed({makeParcelEx(false, PCLSUCCESS, {abySuccess}), makeParcelEx(false, PCLPREPINFO, {filled(9, 0)}),
            makeParcelEx(false, PCLDATAINFO, {Bytes{0, 0}}), abyEnd}),
      seed({makeParcelEx(false, PCLFAILURE, {abyError}), makeParcelEx(false, PCLENDREQUEST, {})}),
      seed({makeParcelEx(false, PCLSUCCESS, {abySuccess}), makeParcelEx(false, PCLSTMTERROR, {abyError}),
            makeParcelEx(false, PCLSTMTERROR, {abyError}), abyEnd}),
  };
  std::size_t nRound = 0;
  run(
      aabySeeds, 5,
      [&](ByteSpan aby) {
        auto parcels = getParcelHeadersFromCurrent(aby);
        if (!parcels) return expectInternalFailure(parcels.err());
        KelvorinRows rows(stmt, true);
        // Every second input that passes the parcel walk is handled as a batch request, so both
        // modes are covered. Rejected inputs return earlier and do not advance nRound.
        rows.m_bProcessingBatchRequest = (nRound++ % 2) == 1;
        rows.processEndRequest(*parcels);
        expectKnownError(rows.processResponseBundle(platform::Error(), *parcels));
        // The cursor never leaves the response.
        ByteSpan cursor = rows.m_abyCurrentParcelHeader;
        // An empty cursor is allowed. Any other must start within the input and reach exactly to
        // its end, since the views run to the end of the response and not just of one parcel.
        if (!cursor.empty()) {
          ASSERT_GE(cursor.data(), aby.data());
          ASSERT_EQ(cursor.data() + cursor.size(), aby.data() + aby.size());
        }
        // Goes on from wherever the bundle left the cursor, so the remaining parcels are read as
        // well.
        expectKnownError(rows.fetchMessagesFromResultSet());
      },
      ITERATIONS / 3);
}
