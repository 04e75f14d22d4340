#include "requests/NativeSQL.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <deque>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "core/Config.h"
#include "base/Log.h"
#include "base/MathUtil.h"
#include "transport/NetUtil.h"
#include "base/OSUtil.h"
#include "base/StringUtil.h"
#include "logon/SecUtil.h"

namespace kelvorinsql {

using platform::Error;

namespace {

// ---- Escape-function rules ----------------------------------------------------------------

// A token-mode call met during the walk. It runs only once the whole text is translated and
// known to come back to the application (kelvorin_nativesql), never before: until then its
// place in the text holds a marker.
struct PendingServiceCall {
  bool bToken = false;  // the provide keyword TOKEN; else a web-service call
  std::string sMethod, sURL, sBody;
  std::string sMarker;
};

// What one translation notes about the texts its escape functions returned.
struct TranslationNotes {
  bool bServiceReply = false;  // a web-service reply is part of the text
  std::vector<PendingServiceCall> aPending;
  std::string sMarkerNonce;  // random, so that no request text can hold a marker by chance

  // The marker that stands for the call until it has run.
  platform::Result<std::string> defer(PendingServiceCall call) {
    if (sMarkerNonce.empty()) {
      auto r = randomBase64URL(16);
      if (!r.ok()) return r.err();
      sMarkerNonce = std::move(r).value();
    }
    call.sMarker = catV("\x1E" "kelvorin-pending-", sMarkerNonce, "-", aPending.size(), "\x1E");
    aPending.push_back(std::move(call));
    return aPending.back().sMarker;
  }
};

// What a replacement producer sees of one closed {fn ...} block.
struct EscapeCall {
  KelvorinRows& rows;
  kelvorinConnection& con;
  std::string_view sFuncName;
  int nArgCount;
  std::array<std::string_view, 4> a;  // a1..a4, trimmed
  std::string_view sAllArgs;
  Error& err;
  TranslationNotes& notes;

  std::string_view a1() const { return a[0]; }
  const config& cfg() const { return rows.serverConfig(); }
  void fail(std::string_view sMessage, const Error& errCause = Error()) {
    err = con.makeDriverError(errCause, 0, sMessage);
  }
};

using Producer = std::string (*)(EscapeCall&);

constexpr int ANY = -1;

// The accepted argument counts, in the order the count error names them; ANY accepts all.
struct ArgCounts {
  constexpr ArgCounts(int n0) : an{n0, n0} {}  // NOLINT: written as {n} in the tables
  constexpr ArgCounts(int n0, int n1) : an{n0, n1} {}
  bool accepts(int nActual) const {
    return an[0] == ANY || an[0] == nActual || an[1] == nActual;
  }
  int an[2];
};

// A driver escape function: it reads its arguments as text and returns the text that takes
// the block's place.
struct Rule {
  const char* pcName;
  ArgCounts counts;
  Producer produce;
};

std::string upper(std::string_view s) {
  std::string sUpper(s);
  for (char& c : sUpper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return sUpper;
}

std::string withoutPrefix(std::string s, std::string_view sPrefix) {
  if (s.starts_with(sPrefix)) s.erase(0, sPrefix.size());
  return s;
}

std::string convertType(std::string_view sType) {
  std::string s = withoutPrefix(upper(sType), "SQL_");
  if (s == "DOUBLE") return "DOUBLE PRECISION";
  if (s == "LONGVARBINARY") return "VARBYTE(64000)";
  if (s == "LONGVARCHAR") return "LONG VARCHAR";
  if (s == "NUMERIC") return "NUMBER";
  if (s == "TINYINT") return "BYTEINT";
  if (s.starts_with("BINARY")) return "BYTE" + s.substr(6);
  if (s.starts_with("VARBINARY")) return "VARBYTE" + s.substr(9);
  return s;
}

std::string timestampUnit(std::string_view sUnit) {
  return withoutPrefix(upper(sUnit), "SQL_TSI_");
}

// ---- Standard functions -------------------------------------------------------------------

// A standard function's translation places its arguments without reading them (apart from a
// type or unit name), so it is written as parts: literal texts and arguments. The arguments are
// then moved into the translation instead of copied, which keeps nested calls linear.
struct Part {
  Part(const char* pc) : sLiteral(pc) {}  // NOLINT: literals are written plainly in the table
  Part(std::string s) : sLiteral(std::move(s)) {}  // NOLINT
  // The argument, after sPrefix, without its first nDrop bytes and upper-cased when bUpper.
  static Part arg(int i, std::string sPrefix = {}, std::size_t nDrop = 0, bool bUpper = false) {
    Part p(std::move(sPrefix));
    p.iArg = i;
    p.nDrop = nDrop;
    p.bUpper = bUpper;
    return p;
  }
  std::string sLiteral;
  int iArg = -1;
  std::size_t nDrop = 0;
  bool bUpper = false;
};
using Parts = std::vector<Part>;

// The longest argument text that the standard functions read whole, and the length of the
// start of every text that the translation keeps at hand.
constexpr std::size_t HEAD = 48;

// What a standard function sees of its arguments (trimmed): their start and, when short, all.
class StandardArgs {
 public:
  virtual ~StandardArgs() = default;
  // The first HEAD bytes (all of a shorter argument).
  virtual std::string head(int i) const = 0;
  virtual std::size_t size(int i) const = 0;
  std::optional<std::string> shortText(int i) const {
    if (size(i) > HEAD) return std::nullopt;
    return head(i);
  }
};

Part a(int i) { return Part::arg(i); }

// The CONVERT type: a short name through convertType; a longer text only has its prefixes
// rewritten and is upper-cased as it is written.
Part convertTypePart(const StandardArgs& x, int i) {
  if (auto s = x.shortText(i)) return Part(convertType(*s));
  const std::string s = upper(x.head(i));
  const std::size_t n = s.starts_with("SQL_") ? 4 : 0;
  const std::string_view sRest = std::string_view(s).substr(n);
  if (sRest.starts_with("BINARY")) return Part::arg(i, "BYTE", n + 6, true);
  if (sRest.starts_with("VARBINARY")) return Part::arg(i, "VARBYTE", n + 9, true);
  return Part::arg(i, {}, n, true);
}

Part unitPart(const StandardArgs& x, int i) {
  if (auto s = x.shortText(i)) return Part(timestampUnit(*s));
  return Part::arg(i, {}, upper(x.head(i)).starts_with("SQL_TSI_") ? 8 : 0, true);
}

using StandardProducer = Parts (*)(const StandardArgs&);

struct StandardRule {
  const char* pcName;
  ArgCounts counts;
  StandardProducer produce;
};

// The standard functions. RIGHT takes part only for servers older than version 151000.
const StandardRule STANDARD_RULES[] = {
    {"ATAN2", {2}, [](const StandardArgs&) { return Parts{"ATAN2(", a(1), ",", a(0), ")"}; }},
    {"CHAR", {1}, [](const StandardArgs&) { return Parts{"CHR(", a(0), ")"}; }},
    {"CONCAT", {2}, [](const StandardArgs&) { return Parts{"(", a(0), " || ", a(1), ")"}; }},
    {"COT", {1}, [](const StandardArgs&) { return Parts{"(1 / TAN(", a(0), "))"}; }},
    {"CURDATE", {0}, [](const StandardArgs&) { return Parts{"CURRENT_DATE"}; }},
    {"CURTIME", {0}, [](const StandardArgs&) { return Parts{"CURRENT_TIME(0)"}; }},
    {"DAYOFMONTH", {1}, [](const StandardArgs&) { return Parts{"EXTRACT(DAY FROM ", a(0), ")"}; }},
    {"DIFFERENCE", {2},
     [](const StandardArgs&) {
       return Parts{"(4 - EDITDISTANCE(SOUNDEX(", a(0), "),SOUNDEX(", a(1), ")))"};
     }},
    {"HOUR", {1}, [](const StandardArgs&) { return Parts{"EXTRACT(HOUR FROM ", a(0), ")"}; }},
    {"IFNULL", {2}, [](const StandardArgs&) { return Parts{"COALESCE(", a(0), ",", a(1), ")"}; }},
    {"INSERT", {4},
     [](const StandardArgs&) {
       return Parts{"SYSJDBC.ESCINSERT(", a(0), ",", a(1), ",", a(2), ",", a(3), ")"};
     }},
    {"LCASE", {1}, [](const StandardArgs&) { return Parts{"LOWER(", a(0), ")"}; }},
    {"LEFT", {2},
     [](const StandardArgs&) { return Parts{"SUBSTRING(", a(0), " FROM 1 FOR ", a(1), ")"}; }},
    {"LENGTH", {1}, [](const StandardArgs&) { return Parts{"CHARACTER_LENGTH(", a(0), ")"}; }},
    {"LOCATE", {2}, [](const StandardArgs&) { return Parts{"INDEX(", a(1), ",", a(0), ")"}; }},
    {"LOG10", {1}, [](const StandardArgs&) { return Parts{"LOG(", a(0), ")"}; }},
    {"LOG", {1}, [](const StandardArgs&) { return Parts{"LN(", a(0), ")"}; }},
    {"LTRIM", {1}, [](const StandardArgs&) { return Parts{"TRIM(LEADING FROM ", a(0), ")"}; }},
    {"MINUTE", {1}, [](const StandardArgs&) { return Parts{"EXTRACT(MINUTE FROM ", a(0), ")"}; }},
    {"MOD", {2}, [](const StandardArgs&) { return Parts{"(", a(0), " MOD ", a(1), ")"}; }},
    {"MONTH", {1}, [](const StandardArgs&) { return Parts{"EXTRACT(MONTH FROM ", a(0), ")"}; }},
    {"NOW", {0}, [](const StandardArgs&) { return Parts{"CURRENT_TIMESTAMP(0)"}; }},
    {"PI", {0}, [](const StandardArgs&) { return Parts{"3.14159265358979323"}; }},
    {"RAND", {1, 0},
     [](const StandardArgs&) {
       return Parts{"(CAST(RANDOM(0, 999999999) AS FLOAT) / 1000000000.0)"};
     }},
    {"REPEAT", {2},
     [](const StandardArgs&) { return Parts{"SYSJDBC.ESCREPEAT(", a(0), ",", a(1), ")"}; }},
    {"REPLACE", {3},
     [](const StandardArgs&) { return Parts{"OREPLACE(", a(0), ",", a(1), ",", a(2), ")"}; }},
    {"RIGHT", {2},
     [](const StandardArgs&) { return Parts{"SYSJDBC.ESCRIGHT(", a(0), ",", a(1), ")"}; }},
    {"RTRIM", {1}, [](const StandardArgs&) { return Parts{"TRIM(TRAILING FROM ", a(0), ")"}; }},
    {"SECOND", {1}, [](const StandardArgs&) { return Parts{"EXTRACT(SECOND FROM ", a(0), ")"}; }},
    {"SPACE", {1}, [](const StandardArgs&) { return Parts{"RPAD('', ", a(0), ")"}; }},
    {"SUBSTRING", {3},
     [](const StandardArgs&) {
       return Parts{"SUBSTRING(", a(0), " FROM ", a(1), " FOR ", a(2), ")"};
     }},
    {"TRUNCATE", {2}, [](const StandardArgs&) { return Parts{"TRUNC(", a(0), ",", a(1), ")"}; }},
    {"UCASE", {1}, [](const StandardArgs&) { return Parts{"UPPER(", a(0), ")"}; }},
    {"WEEK", {1}, [](const StandardArgs&) { return Parts{"EXTRACT(WEEK FROM ", a(0), ")"}; }},
    {"YEAR", {1}, [](const StandardArgs&) { return Parts{"EXTRACT(YEAR FROM ", a(0), ")"}; }},
    {"CONVERT", {2},
     [](const StandardArgs& x) { return Parts{"CAST(", a(0), " AS ", convertTypePart(x, 1), ")"}; }},
    {"TIMESTAMPADD", {3},
     [](const StandardArgs& x) {
       auto sUnit = x.shortText(0);
       if (sUnit && timestampUnit(*sUnit) == "MONTH") {
         return Parts{"ADD_MONTHS(", a(2), ",", a(1), ")"};
       }
       return Parts{"((", a(2), ") + (", a(1), ") * INTERVAL '1' ", unitPart(x, 0), ")"};
     }},
    {"TIMESTAMPDIFF", {3},
     [](const StandardArgs& x) {
       return Parts{"CAST((((", a(2), ") - (", a(1), ")) ", unitPart(x, 0), ") AS INTEGER)"};
     }},
};
constexpr std::uint32_t RIGHT_RULE_LAST_VERSION = 151000;

// ---- Driver escape functions ----

std::string boolText(bool b) { return b ? "true" : "false"; }

std::string decimal(std::uint64_t u) { return catV(u); }

// The rule for "ROLLBACK" and TRANSACTION_MODE: tmode exactly ANSI, or exactly DEFAULT with the
// server's default semantics "A".
bool ansiTransactions(const EscapeCall& x) {
  const std::string& sTMode = x.con.m_params.M_sTMode;
  return sTMode == "ANSI" || (sTMode == "DEFAULT" && x.cfg().M_sDefaultTransactionSemantics == "A");
}

platform::Result<std::uint64_t> parse10Uint64(std::string_view s) {
  auto invalid = [&] {
    return platform::Error::New(formatV("parsing \"%v\": invalid syntax", s));
  };
  if (s.empty()) return invalid();
  std::uint64_t u = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return invalid();
    const std::uint64_t uDigit = static_cast<std::uint64_t>(c - '0');
    if (u > (std::numeric_limits<std::uint64_t>::max() - uDigit) / 10) {
      return platform::Error::New(formatV("parsing \"%v\": value out of range", s));
    }
    u = u * 10 + uDigit;
  }
  return u;
}

// Stores a1 as a u32 in the field, or fails with "Escape function NAME requires numeric argument".
void setUint32(EscapeCall& x, std::uint32_t& uField, std::string_view sFunction) {
  auto r = parse10Uint32(x.a1());
  if (!r) {
    x.fail(formatV("Escape function %v requires numeric argument", sFunction), r.err());
    return;
  }
  uField = r.value();
}

// Stores the single byte a1, or fails with "Invalid argument %v for escape function NAME".
void setByte(EscapeCall& x, std::uint8_t& byField, std::string_view sFunction) {
  if (x.a1().size() != 1) {
    x.fail(formatV("Invalid argument %v for escape function %v", x.a1(), sFunction));
    return;
  }
  byField = static_cast<std::uint8_t>(x.a1()[0]);
}

void setDelimiter(EscapeCall& x, std::string& sField, std::string_view sFunction) {
  auto [bValid, sValue] = validateFieldDelimiter(x.a1());
  sField = sValue;
  if (!bValid) x.fail(formatV("Escape function %v has invalid argument %v", sFunction, x.a1()));
}

std::optional<std::string> socketAddr(const kelvorinConnection& con, bool bLocal) {
  if (!con.m_socket) return std::nullopt;
  return bLocal ? con.m_socket->LocalAddr() : con.m_socket->RemoteAddr();
}

std::string parameterIndexError(std::string_view sIndex) {
  return formatV("Invalid parameter index %v for escape function KELVORIN_PARAMETER", sIndex);
}

std::string kelvorinParameter(EscapeCall& x) {
  std::string_view sIndex = x.a[0];
  std::string_view sDigits = sIndex;
  if (sDigits.starts_with('+')) sDigits.remove_prefix(1);
  int nIndex = 0;
  auto [pEnd, ec] = std::from_chars(sDigits.data(), sDigits.data() + sDigits.size(), nIndex);
  if (sDigits.empty() || ec != std::errc() || pEnd != sDigits.data() + sDigits.size() ||
      (sIndex.starts_with('+') && sDigits.starts_with('-'))) {
    const char* pcReason = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    x.fail(parameterIndexError(sIndex),
           platform::Error::New(formatV("parsing \"%v\": %v", sIndex, pcReason)));
    return {};
  }
  ParsedParameterType parsed = parseEscapeParameterMetadata(x.a[1]);
  if (x.con.hasDebugLog()) {
    debugLog(formatV(
        "processEscapeBlock: fn kelvorin_parameter sDataType=%v uPrecision=%v uScale=%v "
        "uIntervalDigits=%v uByteCount=%v",
        parsed.sBaseType, parsed.uPrecision, parsed.uScale, parsed.uIntervalDigits,
        parsed.uByteCount));
  }
  // Which parsed numbers each base type keeps.
  enum Keep : unsigned { NONE = 0, BYTES = 1, PREC_SCALE = 2, SCALE = 4, DIGITS = 8 };
  struct TypeEntry {
    std::string_view sName;
    std::uint16_t uCode;
    unsigned uKeep;
  };
  static constexpr TypeEntry TYPES[] = {
      {"LOCATOR(BLOB)", 408, NONE},
      {"BLOB AS LOCATOR", 408, NONE},
      {"LOCATOR(CLOB)", 424, NONE},
      {"CLOB AS LOCATOR", 424, NONE},
      {"VARCHAR", 448, BYTES},
      {"CHAR", 452, BYTES},
      {"LONG VARCHAR", 456, NONE},
      {"FLOAT", 480, NONE},
      {"DECIMAL", 484, PREC_SCALE},
      {"INTEGER", 496, NONE},
      {"SMALLINT", 500, NONE},
      {"DATASET STORAGE FORMAT AVRO", 512, BYTES},
      {"DATASET STORAGE FORMAT CSV", 516, BYTES},
      {"BIGINT", 600, NONE},
      {"NUMBER", 604, NONE},
      {"VARBYTE", 688, BYTES},
      {"BYTE", 692, BYTES},
      {"LONG VARBYTE", 696, NONE},
      {"DATE ANSI", 748, NONE},
      {"DATE INTEGER", 752, NONE},
      {"BYTEINT", 756, NONE},
      {"TIME", 760, SCALE},
      {"TIMESTAMP", 764, SCALE},
      {"TIME WITH TIME ZONE", 768, SCALE},
      {"TIMESTAMP WITH TIME ZONE", 772, SCALE},
      {"INTERVAL YEAR", 776, DIGITS},
      {"INTERVAL YEAR TO MONTH", 780, DIGITS},
      {"INTERVAL MONTH", 784, DIGITS},
      {"INTERVAL DAY", 788, DIGITS},
      {"INTERVAL DAY TO HOUR", 792, DIGITS},
      {"INTERVAL DAY TO MINUTE", 796, DIGITS},
      {"INTERVAL DAY TO SECOND", 800, DIGITS | SCALE},
      {"INTERVAL HOUR", 804, DIGITS},
      {"INTERVAL HOUR TO MINUTE", 808, DIGITS},
      {"INTERVAL HOUR TO SECOND", 812, DIGITS | SCALE},
      {"INTERVAL MINUTE", 816, DIGITS},
      {"INTERVAL MINUTE TO SECOND", 820, DIGITS | SCALE},
      {"INTERVAL SECOND", 824, DIGITS | SCALE},
      {"PERIOD(DATE)", 832, NONE},
      {"PERIOD(TIME)", 836, SCALE},
      {"PERIOD(TIME WITH TIME ZONE)", 840, SCALE},
      {"PERIOD(TIMESTAMP)", 844, SCALE},
      {"PERIOD(TIMESTAMP WITH TIME ZONE)", 848, SCALE},
      {"XML", 852, NONE},
      {"LOCATOR(XML)", 860, NONE},
      {"XML AS LOCATOR", 860, NONE},
      {"JSON", 880, BYTES},
      {"LOCATOR(JSON)", 884, NONE},
      {"JSON AS LOCATOR", 884, NONE},
  };
  auto it = std::find_if(std::begin(TYPES), std::end(TYPES),
                         [&](const TypeEntry& t) { return t.sName == parsed.sBaseType; });
  if (it == std::end(TYPES)) {
    x.fail(formatV("Invalid data type '%v' (parameter index %v) for escape function "
                   "KELVORIN_PARAMETER",
                   parsed.sBaseType, sIndex));
    return {};
  }
  if ((it->uKeep & BYTES) && !parsed.sByteCountTooLarge.empty()) {
    x.fail(formatV("Parameter %v SQL data type %v %v length %v is too large", sIndex,
                   parsed.sBaseType, it->uCode, parsed.sByteCountTooLarge));
    return {};
  }
  escParamDataTypeMetadata md;
  md.m_uCookedDataType = it->uCode;
  if (it->uKeep & BYTES) md.m_uByteCount = parsed.uByteCount;
  if (it->uKeep & PREC_SCALE) md.m_uPrecision = parsed.uPrecision;
  if (it->uKeep & (PREC_SCALE | SCALE)) md.m_uScale = parsed.uScale;
  if (it->uKeep & DIGITS) md.m_uIntervalDigits = parsed.uIntervalDigits;
  x.rows.m_mapParameterDataTypes[nIndex] = md;
  return {};
}

std::string kelvorinSetFileExporter(EscapeCall& x) {
  if (x.rows.m_fileExporter) return {};
  auto it = x.con.m_mapRequestToManager.find(std::string(x.sAllArgs));
  if (it == x.con.m_mapRequestToManager.end()) {
    x.fail(formatV("Escape function KELVORIN_SET_FILE_EXPORTER is unable to retrieve the "
                   "RapidpullManager associated with the query '%v'",
                   x.sAllArgs));
    return {};
  }
  if (std::holds_alternative<std::shared_ptr<rapidpullManager>>(it->second)) {
    escapeServices()->takeFileExporter(x.rows, it->second);
  }
  return {};
}

std::string kelvorinSocketInfo(EscapeCall& x) {
  const kelvorinConnection& con = x.con;
  auto addr = [&](bool bLocal) {
    auto a = socketAddr(con, bLocal);
    return a ? *a : std::string("<nil>");
  };
  const std::uint32_t uRedrive = con.m_params.M_uRedrive;
  return catV("socket orig=", con.m_params.M_sHostName, " local=", addr(true),
              " remote=", addr(false), " connectattempts=", con.m_nConnectAttempts,
              " connectfailures=", con.m_nConnectFailures,
              " reconnectattempts=", con.m_nReconnectAttempts,
              " tokencachestatus=", con.m_extra.m_sTokenCacheStatus,
              " tokenreusecount=", con.m_extra.m_sTokenReuseCount,
              " recoverable=", con.m_bSessionSupportsRNP && uRedrive >= 2,
              " redrive=",
              con.m_bSessionShouldUseRedrive && con.m_bSessionSupportsRedrive && uRedrive >= 3);
}

std::string configJSON(const ErrorSource& src, const std::string& sJSON) {
  auto j = nlohmann::ordered_json::parse(sJSON, nullptr, false);
  if (j.is_discarded()) return {};
  return safeMarshal(src, j);
}

std::string kelvorinProvide(EscapeCall& x) {
  kelvorinConnection& con = x.con;
  KelvorinRows& rows = x.rows;
  const std::string sKey = upper(x.a1());
  if (sKey == "DHKE") return catV(con.m_nDHKE);
  if (sKey == "TOKEN") {
    auto r = x.notes.defer({true, {}, {}, {}, {}});
    if (!r) {
      x.err = r.err();
      return {};
    }
    rows.m_bNativeSQLHoldsToken = true;
    return std::move(r).value();
  }
  if (sKey == "HOST_ID") return catV(con.m_uHostID);
  if (sKey == "GOVERNED") return boolText(con.m_params.M_bGovern);
  if (sKey == "LOCAL_PORT") return portFromAddr(socketAddr(con, true));
  if (sKey == "RNP_ACTIVE") return boolText(con.m_bRNPActive);
  if (sKey == "LOB_SUPPORT") return boolText(rows.m_bUseLOB);
  if (sKey == "REMOTE_PORT") return portFromAddr(socketAddr(con, false));
  if (sKey == "SIP_SUPPORT") return boolText(rows.m_bWantSIP);
  if (sKey == "CONNECTION_ID") return con.m_sConnectionID;
  if (sKey == "LOCAL_ADDRESS") return hostFromAddr(socketAddr(con, true));
  if (sKey == "GATEWAY_CONFIG") {
    return con.m_gtwConfig ? configJSON(con, con.m_gtwConfig->toJSON()) : std::string("null");
  }
  if (sKey == "REDRIVE_ACTIVE") return boolText(con.m_bRedriveActive);
  if (sKey == "REMOTE_ADDRESS") {
    return con.m_sConnectedHostName + "/" + hostFromAddr(socketAddr(con, false));
  }
  if (sKey == "CONFIG_RESPONSE") {
    return con.m_config ? configJSON(con, con.m_config->toJSON()) : std::string("null");
  }
  if (sKey == "TRANSACTION_MODE") return ansiTransactions(x) ? "ANSI" : "KELV";
  if (sKey == "JAVA_CHARSET_NAME") return "UTF8";
  if (sKey == "ORIGINAL_HOSTNAME") return con.m_params.M_sHostName;
  if (sKey == "DEFAULT_CONNECTION") return "false";
  if (sKey == "USES_CHECK_WORKLOAD") {
    const config& cfg = x.cfg();
    return boolText(cfg.M_uCheckWorkloadSupport != 0 &&
                    (con.m_params.M_bGovern || cfg.M_uQJWMFailFastSupport != 0));
  }
  if (sKey == "SESSION_CHARSET_CODE") return "191";
  if (sKey == "SESSION_CHARSET_NAME") return "UTF8";
  if (sKey == "REQUEST_SCOPE_SEND_ONLY") {
    rows.m_bSendOnly = true;
  } else if (sKey == "REQUEST_SCOPE_RECEIVE_ONLY") {
    rows.m_bReceiveOnly = true;
  } else if (sKey == "REQUEST_SCOPE_REFRESH_RSMD") {
    rows.m_byRPO = 'B';
  } else if (sKey == "REQUEST_SCOPE_COLUMN_NAME_OFF") {
    rows.m_bColumnName = false;
  } else if (sKey == "REQUEST_SCOPE_LOB_SUPPORT_OFF") {
    rows.m_bUseLOB = false;
  } else if (sKey == "REQUEST_SCOPE_SIP_SUPPORT_OFF") {
    rows.m_bWantSIP = false;
    rows.m_bSendSIP = false;
  } else {
    x.fail(formatV("Unrecognized argument %v for escape function KELVORIN_PROVIDE", x.a1()));
  }
  return {};
}

#define KV_SET(field, value) [](EscapeCall& x) { x.rows.field = value; return std::string(); }

const Rule DRIVER_RULES[] = {
    {"KELVORIN_AMP_COUNT", {0}, [](EscapeCall& x) { return decimal(x.cfg().M_uAMPCount); }},
    {"KELVORIN_ARRAY_TRANSFORM_OFF", {0}, KV_SET(m_bUseArrayTransform, false)},
    {"KELVORIN_ARRAY_TRANSFORM_ON", {0}, KV_SET(m_bUseArrayTransform, true)},
    {"KELVORIN_AUTOCOMMIT_OFF", {0},
     [](EscapeCall& x) { x.con.m_bAutoCommit = false; return std::string(); }},
    {"KELVORIN_AUTOCOMMIT_ON", {0},
     [](EscapeCall& x) { x.con.m_bAutoCommit = true; return std::string(); }},
    {"KELVORIN_AUTOCOMMIT", {0}, [](EscapeCall& x) { return boolText(x.con.m_bAutoCommit); }},
    {"KELVORIN_BYPASS_TX_COMMANDS", {0}, KV_SET(m_bBypassTxCommands, true)},
    {"KELVORIN_COMMIT", {0}, KV_SET(m_bCommitRequest, true)},
    {"KELVORIN_CONNECTED", {0}, [](EscapeCall& x) { return boolText(x.con.m_bLoggedOn); }},
    {"KELVORIN_DATABASE_VERSION", {0},
     [](EscapeCall& x) {
       const std::string& s = x.cfg().M_sDatabaseVersion;
       return s.empty() ? std::string("none") : s;
     }},
    {"KELVORIN_DRIVER_VERSION", {0}, [](EscapeCall&) { return versionNumber(); }},
    {"KELVORIN_ERROR_TABLE_1_SUFFIX", {1}, KV_SET(m_sErrorTable1Suffix, std::string(x.a1()))},
    {"KELVORIN_ERROR_TABLE_2_SUFFIX", {1}, KV_SET(m_sErrorTable2Suffix, std::string(x.a1()))},
    {"KELVORIN_ERROR_TABLE_DATABASE", {1}, KV_SET(m_sErrorTableDatabase, std::string(x.a1()))},
    {"KELVORIN_FAILFAST", {0}, KV_SET(m_bFailFast, true)},
    {"KELVORIN_FAKE_RESULT_SETS_OFF", {0}, KV_SET(m_bFakeResultSets, false)},
    {"KELVORIN_FAKE_RESULT_SETS", {0}, KV_SET(m_bFakeResultSets, true)},
    {"KELVORIN_GET_ERRORS", {0}, KV_SET(m_bGetErrors, true)},
    {"KELVORIN_GET_WARNINGS", {0}, KV_SET(m_bGetWarnings, true)},
    {"KELVORIN_GETLOGLEVEL", {0}, [](EscapeCall& x) { return decimal(x.con.m_params.M_uLog); }},
    {"KELVORIN_RUNTIME_VERSION", {0}, [](EscapeCall&) { return nemRuntimeText(); }},
    {"KELVORIN_GOVERN_OFF", {0}, KV_SET(m_bIsGoverned, false)},
    {"KELVORIN_GOVERN_ON", {0}, KV_SET(m_bIsGoverned, true)},
    {"KELVORIN_LOGON_SEQUENCE_NUMBER", {0}, KV_SET(m_bLSN, true)},
    {"KELVORIN_MANAGE_ERROR_TABLES_OFF", {0}, KV_SET(m_bManageErrorTables, false)},
    {"KELVORIN_MANAGE_ERROR_TABLES_ON", {0}, KV_SET(m_bManageErrorTables, true)},
    {"KELVORIN_NATIVESQL", {0}, KV_SET(m_bNoExecute, true)},
    {"KELVORIN_POSIXLT_OFF", {0}, KV_SET(m_bPOSIXlt, false)},
    {"KELVORIN_POSIXLT_ON", {0}, KV_SET(m_bPOSIXlt, true)},
    {"KELVORIN_PROGRAM_NAME", {0}, [](EscapeCall& x) { return getOSProgramName(x.con); }},
    {"KELVORIN_REQUIRE_RAPIDPULL", {0}, KV_SET(m_bRequireRapidpull, true)},
    {"KELVORIN_REQUIRE_RAPIDSTOW", {0}, KV_SET(m_bRequireRapidstow, true)},
    {"KELVORIN_SEND_RUN_STARTUP_PARCEL", {0}, KV_SET(m_bSendRunStartupParcel, true)},
    {"KELVORIN_SESSION_NUMBER", {0}, [](EscapeCall& x) { return decimal(x.con.m_uSessionNumber); }},
    {"KELVORIN_TRY_RAPIDPULL", {0}, KV_SET(m_bTryRapidpull, true)},
    {"KELVORIN_TRY_RAPIDSTOW", {0}, KV_SET(m_bTryRapidstow, true)},
    {"KELVORIN_UDT_TRANSFORMS_OFF", {0}, KV_SET(m_bUseUDTTransforms, false)},
    {"KELVORIN_UDT_TRANSFORMS_ON", {0}, KV_SET(m_bUseUDTTransforms, true)},
    {"KELVORIN_UNTRUSTED", {0}, KV_SET(m_bUntrusted, true)},
    {"KELVORIN_VALUES_OFF", {0}, KV_SET(m_bKelvorinValues, false)},
    {"KELVORIN_VALUES_ON", {0}, KV_SET(m_bKelvorinValues, true)},
    {"KELVORIN_ERROR_QUERY_COUNT", {1},
     [](EscapeCall& x) {
       setUint32(x, x.rows.m_uErrorQueryCount, "KELVORIN_ERROR_QUERY_COUNT");
       return std::string();
     }},
    {"KELVORIN_ERROR_QUERY_INTERVAL", {1},
     [](EscapeCall& x) {
       setUint32(x, x.rows.m_uErrorQueryInterval, "KELVORIN_ERROR_QUERY_INTERVAL");
       return std::string();
     }},
    {"KELVORIN_READ_CSV", {1}, KV_SET(m_sCSVPathName, std::string(x.a1()))},
    {"KELVORIN_WRITE_CSV", {1},
     [](EscapeCall& x) {
       x.rows.m_sExportPathName = x.a1();
       x.rows.m_nFileExporterType = 1;
       return std::string();
     }},
    {"KELVORIN_FIELD_SEP", {1},
     [](EscapeCall& x) {
       setDelimiter(x, x.rows.m_sFieldSeparator, "KELVORIN_FIELD_SEP");
       return std::string();
     }},
    {"KELVORIN_FIELD_QUOTE", {1},
     [](EscapeCall& x) {
       setDelimiter(x, x.rows.m_sFieldQuote, "KELVORIN_FIELD_QUOTE");
       return std::string();
     }},
    {"KELVORIN_SET_FILE_EXPORTER", {ANY}, kelvorinSetFileExporter},
    {"KELVORIN_SESSIONS", {1},
     [](EscapeCall& x) {
       setUint32(x, x.rows.m_uSessions, "KELVORIN_SESSIONS");
       return std::string();
     }},
    {"KELVORIN_ROLLBACK", {0},
     [](EscapeCall& x) {
       x.rows.m_bBypassTxCommands = true;
       return std::string(ansiTransactions(x) ? "ROLLBACK" : "ABORT");
     }},
    {"KELVORIN_REQUEST_TIMEOUT", {1},
     [](EscapeCall& x) {
       setUint32(x, x.rows.m_uRequestTimeout, "KELVORIN_REQUEST_TIMEOUT");
       return std::string();
     }},
    {"KELVORIN_ROWS_HANDLE", {1},
     [](EscapeCall& x) {
       auto r = parse10Uint64(x.a1());
       if (r) {
         x.rows.m_uRowsHandle = r.value();
       } else {
         x.fail("Escape function KELVORIN_ROWS_HANDLE requires numeric argument", r.err());
       }
       return std::string();
     }},
    {"KELVORIN_RPO", {1},
     [](EscapeCall& x) {
       setByte(x, x.rows.m_byRPO, "KELVORIN_RPO");
       return std::string();
     }},
    {"KELVORIN_LOBSELECT", {1},
     [](EscapeCall& x) {
       setByte(x, x.rows.m_byLOBSelect, "KELVORIN_LOBSELECT");
       return std::string();
     }},
    {"KELVORIN_CLOBTRANSLATE", {1},
     [](EscapeCall& x) {
       setByte(x, x.rows.m_byCLOBTranslate, "KELVORIN_CLOBTRANSLATE");
       return std::string();
     }},
    {"KELVORIN_AGKR", {1},
     [](EscapeCall& x) {
       setByte(x, x.rows.m_byAGKR, "KELVORIN_AGKR");
       return std::string();
     }},
    {"KELVORIN_PARAMETER", {2}, kelvorinParameter},
    {"KELVORIN_SOCKET_INFO", {0}, kelvorinSocketInfo},
    {"KELVORIN_WEB_SERVICE", {2, 3},
     [](EscapeCall& x) {
       auto r = x.notes.defer({false, std::string(x.a[0]), std::string(x.a[1]), std::string(x.a[2]), {}});
       if (!r) {
         x.err = r.err();
         return std::string();
       }
       x.notes.bServiceReply = true;
       return std::move(r).value();
     }},
    {"KELVORIN_PROVIDE", {1}, kelvorinProvide},
};

#undef KV_SET

// ---- Compiled patterns --------------------------------------------------------------------

struct ClauseKeyword {
  const char* pcPattern;
  const char* pcReplacement;
  bool bFunc;
  bool bCall;
};

const ClauseKeyword CLAUSE_KEYWORDS[] = {
    {R"((?i)\{d\s+)", "date ", false, false},
    {R"((?i)\{t\s+)", "time ", false, false},
    {R"((?i)\{ts\s+)", "timestamp ", false, false},
    {R"((?i)\{fn\s+)", "", true, false},
    {R"((?i)\{oj\s+)", "", false, false},
    {R"((?i)\{call\s+)", "call ", false, true},
    {R"((?i)\{escape\s+)", "escape ", false, false},
};

RE2::Options patternOptions() {
  RE2::Options opt;
  opt.set_encoding(RE2::Options::EncodingLatin1);  // names and keywords are ASCII
  opt.set_log_errors(false);
  return opt;
}

// The whole function-name text must be the rule's name, optionally followed by white space: a
// user function whose name merely begins with a rule's name (LEFTPAD, CHAR_LENGTH) is not
// captured by that rule.
std::unique_ptr<RE2> namePattern(const char* pcName) {
  return std::make_unique<RE2>(std::string("(?i)") + pcName + R"(\s*)", patternOptions());
}

// Compiled once when the library loads, in this order: clause keywords, standard function
// names, driver escape function names. Shared read-only afterwards.
struct EscapePatterns {
  std::vector<std::unique_ptr<RE2>> aClauses;
  std::vector<std::unique_ptr<RE2>> aStandard;
  std::vector<std::unique_ptr<RE2>> aDriver;
  // Upper-case rule name to its place: a block's name text can match only the rule of that
  // name, so one look-up picks the single candidate whose pattern is then tried.
  std::unordered_map<std::string, std::pair<bool, std::size_t>> mapRuleByName;

  EscapePatterns() {
    for (const ClauseKeyword& k : CLAUSE_KEYWORDS) {
      aClauses.push_back(std::make_unique<RE2>(k.pcPattern, patternOptions()));
    }
    for (std::size_t i = 0; i < std::size(STANDARD_RULES); ++i) {
      aStandard.push_back(namePattern(STANDARD_RULES[i].pcName));
      mapRuleByName.emplace(STANDARD_RULES[i].pcName, std::pair(false, i));
    }
    for (std::size_t i = 0; i < std::size(DRIVER_RULES); ++i) {
      aDriver.push_back(namePattern(DRIVER_RULES[i].pcName));
      mapRuleByName.emplace(DRIVER_RULES[i].pcName, std::pair(true, i));
    }
    for (const auto& [sName, rule] : mapRuleByName) {
      nLongestName = std::max(nLongestName, sName.size());
    }
  }
  std::size_t nLongestName = 0;

  // The rule whose pattern the name text may match; none when the name is no rule's.
  std::optional<std::pair<bool, std::size_t>> candidate(std::string_view sName) const {
    while (!sName.empty() && std::string_view(" \t\n\f\r").find(sName.back()) != std::string_view::npos) {
      sName.remove_suffix(1);
    }
    // A longer name is no rule's; checking first keeps a long block text from being copied.
    if (sName.size() > nLongestName) return std::nullopt;
    auto it = mapRuleByName.find(upper(sName));
    if (it == mapRuleByName.end()) return std::nullopt;
    return it->second;
  }
  const RE2& pattern(std::pair<bool, std::size_t> rule) const {
    return rule.first ? *aDriver[rule.second] : *aStandard[rule.second];
  }
};

const EscapePatterns g_escapePatterns;

// ---- Translated text ----------------------------------------------------------------------

// The translation is built as a tree: the text of each closed block is a node, and a block's
// arguments hold their inner blocks as references. A function whose translation wraps its
// arguments thus moves them into place instead of copying them, so nested blocks cost time in
// proportion to the text, not to its square. The text is written out once, at the end.

// The white space that arguments are trimmed of, and the white space after a function name.
bool isTrimSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool isNameSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

constexpr std::size_t NO_NODE = std::numeric_limits<std::size_t>::max();

struct Piece {
  std::string sText;             // literal text, when iNode is NO_NODE
  std::size_t iNode = NO_NODE;   // else the text of a closed block
  bool bUpper = false;           // that text upper-cased
  bool isText() const { return iNode == NO_NODE; }
};
using Pieces = std::vector<Piece>;

// Facts of a node, kept so that no ancestor needs to look inside it.
struct Node {
  Pieces aPieces;
  std::size_t nSize = 0;
  std::size_t nLeadTrim = 0;   // leading bytes of trim space (nSize when all are)
  std::size_t nTrailTrim = 0;  // trailing bytes of trim space
  std::size_t nTrailName = 0;  // trailing bytes of name space
  std::array<char, HEAD> acHead{};  // the first HEAD bytes (all of a shorter text)
  char cLast = 0;
  std::string_view head() const { return {acHead.data(), std::min(nSize, HEAD)}; }
};

class TextTree {
 public:
  std::size_t size(const Piece& p) const { return p.isText() ? p.sText.size() : node(p).nSize; }

  template <typename IsSpace>
  static std::size_t leading(std::string_view s, IsSpace isSpace) {
    std::size_t n = 0;
    while (n < s.size() && isSpace(s[n])) ++n;
    return n;
  }
  template <typename IsSpace>
  static std::size_t trailing(std::string_view s, IsSpace isSpace) {
    std::size_t n = 0;
    while (n < s.size() && isSpace(s[s.size() - 1 - n])) ++n;
    return n;
  }
  std::size_t leadTrim(const Piece& p) const {
    return p.isText() ? leading(p.sText, isTrimSpace) : node(p).nLeadTrim;
  }
  std::size_t trailTrim(const Piece& p) const {
    return p.isText() ? trailing(p.sText, isTrimSpace) : node(p).nTrailTrim;
  }
  std::size_t trailName(const Piece& p) const {
    return p.isText() ? trailing(p.sText, isNameSpace) : node(p).nTrailName;
  }

  // Bytes of white space at the end of the pieces [iBegin, iEnd).
  template <typename Trail>
  std::size_t trailOf(const Pieces& a, std::size_t iBegin, std::size_t iEnd, Trail trail) const {
    std::size_t n = 0;
    for (std::size_t i = iEnd; i > iBegin; --i) {
      const std::size_t nPiece = (this->*trail)(a[i - 1]);
      n += nPiece;
      if (nPiece < size(a[i - 1])) break;
    }
    return n;
  }

  // Up to nMax bytes from the start of the pieces [iBegin, iEnd) into pcOut; nMax is at most
  // HEAD. The number of bytes.
  std::size_t copyHead(const Pieces& a, std::size_t iBegin, std::size_t iEnd, std::size_t nMax,
                       char* pcOut) const {
    std::size_t n = 0;
    for (std::size_t i = iBegin; i < iEnd && n < nMax; ++i) {
      const Piece& p = a[i];
      std::string_view sFrom = p.isText() ? std::string_view(p.sText) : node(p).head();
      sFrom = sFrom.substr(0, nMax - n);
      for (char c : sFrom) {
        pcOut[n++] = p.bUpper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
      }
    }
    return n;
  }
  std::string head(const Pieces& a, std::size_t iBegin, std::size_t iEnd, std::size_t nMax) const {
    std::array<char, HEAD> ac;
    return std::string(ac.data(), copyHead(a, iBegin, iEnd, std::min(nMax, HEAD), ac.data()));
  }

  std::size_t sizeOf(const Pieces& a, std::size_t iBegin, std::size_t iEnd) const {
    std::size_t n = 0;
    for (std::size_t i = iBegin; i < iEnd; ++i) n += size(a[i]);
    return n;
  }

  // A node of the pieces; its reference as a piece.
  Piece add(Pieces a) {
    Node n;
    n.nSize = sizeOf(a, 0, a.size());
    for (const Piece& p : a) {
      const std::size_t nLead = leadTrim(p);
      n.nLeadTrim += nLead;
      if (nLead < size(p)) break;
    }
    n.nTrailTrim = trailOf(a, 0, a.size(), &TextTree::trailTrim);
    n.nTrailName = trailOf(a, 0, a.size(), &TextTree::trailName);
    copyHead(a, 0, a.size(), HEAD, n.acHead.data());
    for (std::size_t i = a.size(); i > 0; --i) {
      const Piece& p = a[i - 1];
      if (size(p) == 0) continue;
      const char c = p.isText() ? p.sText.back() : node(p).cLast;
      n.cLast = p.bUpper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
      break;
    }
    n.aPieces = std::move(a);
    m_aNodes.push_back(std::move(n));
    Piece ref;
    ref.iNode = m_aNodes.size() - 1;
    return ref;
  }

  char last(const Piece& p) const {
    if (p.isText()) return p.sText.back();
    const char c = node(p).cLast;
    return p.bUpper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
  }

  // The text of the pieces [iBegin, iEnd), written without recursion (blocks nest deeply).
  void write(const Pieces& a, std::size_t iBegin, std::size_t iEnd, std::string& sOut) const {
    struct Frame {
      const Pieces* pa;
      std::size_t i, iEnd;
      bool bUpper;
    };
    std::vector<Frame> aStack{{&a, iBegin, iEnd, false}};
    while (!aStack.empty()) {
      Frame& f = aStack.back();
      if (f.i == f.iEnd) {
        aStack.pop_back();
        continue;
      }
      const Piece& p = (*f.pa)[f.i++];
      const bool bUpper = f.bUpper || p.bUpper;
      if (p.isText()) {
        const std::size_t nStart = sOut.size();
        sOut += p.sText;
        if (bUpper) {
          for (std::size_t k = nStart; k < sOut.size(); ++k) {
            sOut[k] = static_cast<char>(std::toupper(static_cast<unsigned char>(sOut[k])));
          }
        }
      } else {
        const Pieces& aChild = node(p).aPieces;
        aStack.push_back({&aChild, 0, aChild.size(), bUpper});
      }
    }
  }
  std::string text(const Pieces& a, std::size_t iBegin, std::size_t iEnd) const {
    std::string s;
    write(a, iBegin, iEnd, s);
    return s;
  }
  std::string text(const Pieces& a) const { return text(a, 0, a.size()); }

  // The piece as literal text: needed only where white space or a dropped prefix reaches
  // into a block's text.
  Piece flat(const Piece& p) const {
    if (p.isText()) return p;
    Piece flat;
    write(Pieces{p}, 0, 1, flat.sText);
    return flat;
  }

 private:
  const Node& node(const Piece& p) const { return m_aNodes[p.iNode]; }
  std::deque<Node> m_aNodes;  // grows without moving the nodes
};

void appendText(Pieces& a, std::string_view s) {
  if (!a.empty() && a.back().isText()) {
    a.back().sText.append(s);
  } else {
    a.push_back(Piece{std::string(s)});
  }
}

// The pieces [iBegin, iEnd) without leading and trailing trim space.
Pieces trimmed(const TextTree& tree, const Pieces& a, std::size_t iBegin, std::size_t iEnd) {
  Pieces aOut(a.begin() + static_cast<std::ptrdiff_t>(iBegin),
              a.begin() + static_cast<std::ptrdiff_t>(iEnd));
  // Leading space: whole pieces of space go, the first other piece loses its leading space.
  std::size_t iFirst = 0;
  while (iFirst < aOut.size()) {
    Piece& p = aOut[iFirst];
    const std::size_t nLead = tree.leadTrim(p);
    if (nLead == tree.size(p)) {
      ++iFirst;
      continue;
    }
    if (nLead > 0) {
      p = tree.flat(p);
      p.sText.erase(0, nLead);
    }
    break;
  }
  aOut.erase(aOut.begin(), aOut.begin() + static_cast<std::ptrdiff_t>(iFirst));
  while (!aOut.empty()) {
    Piece& p = aOut.back();
    const std::size_t nTrail = tree.trailTrim(p);
    if (nTrail == tree.size(p)) {
      aOut.pop_back();
      continue;
    }
    if (nTrail > 0) {
      p = tree.flat(p);
      p.sText.resize(p.sText.size() - nTrail);
    }
    break;
  }
  return aOut;
}

// Moves the pieces to the end of aOut, without their first nDrop bytes and upper-cased if asked.
void appendPieces(const TextTree& tree, Pieces aArg, std::size_t nDrop, bool bUpper, Pieces& aOut) {
  std::size_t i = 0;
  for (; i < aArg.size() && nDrop > 0; ++i) {
    Piece p = tree.flat(aArg[i]);
    const std::size_t n = std::min(nDrop, p.sText.size());
    p.sText.erase(0, n);
    nDrop -= n;
    aArg[i] = std::move(p);
    if (!aArg[i].sText.empty()) break;
  }
  for (Piece& p : aArg) {
    if (p.isText()) {
      if (p.sText.empty()) continue;
      if (bUpper) p.sText = upper(p.sText);
      appendText(aOut, p.sText);
    } else {
      p.bUpper = p.bUpper || bUpper;
      aOut.push_back(std::move(p));
    }
  }
}

// ---- Lexer --------------------------------------------------------------------------------

struct blockElement {
  bool bFunc = false;
  bool bCall = false;
  int nParenDepth = 0;
  int nParenPairCount = 0;
  Pieces aPieces;                         // the block's text so far
  std::vector<std::size_t> aiSeparators;  // the pieces that hold a separator character
};

enum LexState : int {
  PLAIN = 0,
  LINE_COMMENT = 1,
  BLOCK_COMMENT = 2,
  SINGLE_QUOTED = 3,
  DOUBLE_QUOTED = 4,
  PASS_THROUGH = 5
};

struct TokenEntry {
  int nInState;
  std::string_view asMatch[2];
  int nNewState;
};

// Tried in this order at every position; the first entry whose state is current and one of
// whose strings starts the remaining input appends its first string and consumes that string.
constexpr TokenEntry TOKENS[] = {
    {PLAIN, {"\r", "\n"}, PLAIN},
    {PLAIN, {"'", {}}, SINGLE_QUOTED},
    {SINGLE_QUOTED, {"'", {}}, PLAIN},
    {PLAIN, {"\"", {}}, DOUBLE_QUOTED},
    {DOUBLE_QUOTED, {"\"", {}}, PLAIN},
    {PLAIN, {"--", {}}, LINE_COMMENT},
    {LINE_COMMENT, {"\r", "\n"}, PLAIN},
    {PLAIN, {"/*", {}}, BLOCK_COMMENT},
    {BLOCK_COMMENT, {"*/", {}}, PLAIN},
    {PLAIN, {"@BEGIN_PASS_THRU", {}}, PASS_THROUGH},
    {PASS_THROUGH, {"@END_PASS_THRU", {}}, PLAIN},
};

// Only these bytes can start a token.
bool mayStartToken(char c) {
  switch (c) {
    case '\r': case '\n': case '\'': case '"': case '-': case '/': case '*': case '@':
      return true;
    default:
      return false;
  }
}

// The bytes that start a token, open or close a block, or mark a separator.
bool isLexerByte(char c) {
  return mayStartToken(c) || c == '{' || c == '}' || c == '(' || c == ')' || c == ',';
}

std::size_t processToken(int& nState, std::string_view sRest, Pieces& aOut) {
  if (!mayStartToken(sRest.front())) return 0;
  for (const TokenEntry& t : TOKENS) {
    if (t.nInState != nState) continue;
    for (std::string_view sMatch : t.asMatch) {
      if (!sMatch.empty() && sRest.starts_with(sMatch)) {
        appendText(aOut, t.asMatch[0]);
        nState = t.nNewState;
        return t.asMatch[0].size();
      }
    }
  }
  return 0;
}

bool processEscapeClause(const RE2& re, std::string_view sReplace, std::string_view sInput,
                         Pieces& aOutput, std::size_t& nByteCount) {
  re2::StringPiece match;
  if (!re.Match(re2::StringPiece(sInput.data(), sInput.size()), 0, sInput.size(),
                RE2::ANCHOR_START, &match, 1)) {
    return false;
  }
  appendText(aOutput, sReplace);
  nByteCount = match.size();
  return true;
}

bool isRuleName(std::string_view sName) {
  auto rule = g_escapePatterns.candidate(sName);
  return rule && RE2::FullMatch(re2::StringPiece(sName.data(), sName.size()),
                                g_escapePatterns.pattern(*rule));
}

// A standard function's view of its trimmed arguments.
class TreeArgs : public StandardArgs {
 public:
  TreeArgs(const TextTree& tree, const std::array<Pieces, 4>& aArgs) : m_tree(tree), m_aArgs(aArgs) {}
  std::string head(int i) const override {
    const Pieces& a = m_aArgs[static_cast<std::size_t>(i)];
    return m_tree.head(a, 0, a.size(), HEAD);
  }
  std::size_t size(int i) const override {
    const Pieces& a = m_aArgs[static_cast<std::size_t>(i)];
    return m_tree.sizeOf(a, 0, a.size());
  }

 private:
  const TextTree& m_tree;
  const std::array<Pieces, 4>& m_aArgs;
};

// A closed {fn ...} block: when its name is a rule's, its pieces become the rule's translation.
Error processEscapeBlock(KelvorinRows& rows, TextTree& tree, blockElement& block,
                         TranslationNotes& notes) {
  kelvorinConnection& con = rows.con();
  Pieces& aBlock = block.aPieces;
  const auto& aiSep = block.aiSeparators;
  const std::size_t iNameEnd = aiSep.empty() ? aBlock.size() : aiSep[0];

  // Only a name text as short as a rule's name can be one: only then is it read.
  std::optional<std::pair<bool, std::size_t>> rule;
  const std::size_t nName = tree.sizeOf(aBlock, 0, iNameEnd) -
                            tree.trailOf(aBlock, 0, iNameEnd, &TextTree::trailName);
  if (nName <= g_escapePatterns.nLongestName) {
    rule = g_escapePatterns.candidate(tree.head(aBlock, 0, iNameEnd, nName));
  }
  const bool bLog = con.hasDebugLog();
  if (!rule && !bLog) return Error();

  int nArgCount = aiSep.empty() ? 0 : static_cast<int>(aiSep.size()) - 1;
  std::array<Pieces, 4> aArgs;
  for (std::size_t i = 0; i + 1 < aiSep.size() && i < aArgs.size(); ++i) {
    aArgs[i] = trimmed(tree, aBlock, aiSep[i] + 1, aiSep[i + 1]);
  }
  if (nArgCount == 1 && tree.sizeOf(aArgs[0], 0, aArgs[0].size()) == 0) nArgCount = 0;

  // Texts for the log line and the driver functions, which read their arguments.
  auto sFuncName = [&] { return tree.text(aBlock, 0, iNameEnd); };
  auto argTexts = [&] {
    std::array<std::string, 4> as;
    for (std::size_t i = 0; i < as.size(); ++i) as[i] = tree.text(aArgs[i]);
    return as;
  };

  if (bLog) {
    // Once an access token is in the text it may reach an enclosing block's arguments (or its
    // name text): those are masked, except a name that is one of the rules' own.
    const std::array<std::string, 4> as = argTexts();
    auto shown = [&](std::string_view s) {
      return rows.m_bNativeSQLHoldsToken && !s.empty() ? SECRET_MASK : s;
    };
    const std::string sName = sFuncName();
    std::string_view sShownName = sName;
    if (rows.m_bNativeSQLHoldsToken && !isRuleName(sName)) sShownName = SECRET_MASK;
    debugLog(formatV(
        "processEscapeBlock: abyFuncName=%v nActualArgCount=%v a1=%v a2=%v a3=%v a4=%v",
        sShownName, nArgCount, shown(as[0]), shown(as[1]), shown(as[2]), shown(as[3])));
  }
  // No rule: the block stays as written.
  if (!rule) return Error();

  const auto [bDriver, iRule] = *rule;
  if (!bDriver && std::string_view(STANDARD_RULES[iRule].pcName) == "RIGHT" &&
      rows.serverConfig().M_uDatabaseVersionNumber >= RIGHT_RULE_LAST_VERSION) {
    return Error();
  }
  const ArgCounts counts = bDriver ? DRIVER_RULES[iRule].counts : STANDARD_RULES[iRule].counts;
  if (!counts.accepts(nArgCount)) {
    return con.makeDriverError(
        Error(), 0,
        formatV("Escape function %s expected %v argument(s) but %v argument(s) were provided",
                sFuncName(), counts.an[0], nArgCount));
  }

  if (!bDriver) {
    const StandardRule& r = STANDARD_RULES[iRule];
    Pieces aOut;
    for (Part& part : r.produce(TreeArgs(tree, aArgs))) {
      appendText(aOut, part.sLiteral);
      if (part.iArg >= 0) {
        appendPieces(tree, std::move(aArgs[static_cast<std::size_t>(part.iArg)]), part.nDrop,
                     part.bUpper, aOut);
      }
    }
    aBlock = std::move(aOut);
    return Error();
  }

  const Rule& r = DRIVER_RULES[iRule];
  const std::string sName = sFuncName();
  const std::array<std::string, 4> as = argTexts();
  std::array<std::string_view, 4> a;
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = as[i];
  std::string sAllArgsText;
  if (!aiSep.empty()) sAllArgsText = tree.text(aBlock, aiSep.front() + 1, aiSep.back());
  Error err;
  EscapeCall call{rows, con, sName, nArgCount, a, trimSpace(sAllArgsText), err, notes};
  std::string sReplacement = r.produce(call);
  aBlock.clear();
  aBlock.push_back(Piece{std::move(sReplacement)});
  return err;
}

std::string joinLines(const std::vector<std::string>& as) {
  std::string s;
  for (std::size_t i = 0; i < as.size(); ++i) {
    if (i > 0) s += '\n';
    s += as[i];
  }
  return s;
}

std::optional<EscapeServices::BulkJobFacts> bulkJobFor(const kelvorinConnection& con,
                                                      std::string_view sNativeSQL) {
  auto it = con.m_mapRequestToManager.find(std::string(trimSpace(sNativeSQL)));
  if (it == con.m_mapRequestToManager.end()) return std::nullopt;
  return escapeServices()->bulkJobFacts(it->second);
}

// Runs the token-mode calls in the order of their blocks and puts their texts in place of
// their markers. On a failure the text is dropped: it may hold a token already.
Error runPendingServiceCalls(KelvorinRows& rows, TranslationNotes& notes) {
  std::vector<std::string> asValues;
  asValues.reserve(notes.aPending.size());
  for (const PendingServiceCall& call : notes.aPending) {
    auto r = call.bToken ? escapeServices()->provideToken(rows)
                         : escapeServices()->webService(rows, call.sMethod, call.sURL, call.sBody);
    if (!r) {
      rows.m_sNativeSQL.clear();
      return r.err();
    }
    asValues.push_back(std::move(r).value());
  }
  for (std::size_t i = 0; i < notes.aPending.size(); ++i) {
    rows.m_sNativeSQL = replaceAll(rows.m_sNativeSQL, notes.aPending[i].sMarker, asValues[i]);
  }
  return Error();
}

// The checks once the whole text is translated, and the texts of the information functions.
Error checkTranslation(KelvorinRows& rows, TranslationNotes& notes) {
  kelvorinConnection& con = rows.con();
  auto fail = [&](std::int64_t nCode, std::string_view sMessage, const Error& errCause = Error()) {
    return con.makeDriverError(errCause, nCode, sMessage);
  };

  if (!notes.aPending.empty() && !rows.m_bNoExecute) {
    // Refused before any call goes out or any token is looked up.
    rows.m_sNativeSQL.clear();
    if (!con.m_params.M_bTokenMode) {
      return fail(0, notes.aPending.front().bToken ? "kelvorin_provide(token) is only available in token mode"
                                                   : "kelvorin_web_service is only available in token mode");
    }
  }
  if (rows.m_bNativeSQLHoldsToken && !rows.m_bNoExecute) {
    // The token may only come back to the application, never travel as request text.
    rows.m_sNativeSQL.clear();
    return fail(0, "Escape function kelvorin_nativesql is required with escape function "
                   "kelvorin_provide(token)");
  }
  if (notes.bServiceReply && !rows.m_bNoExecute) {
    // A third party's reply is no SQL of the application's: it goes back, never to the database.
    rows.m_sNativeSQL.clear();
    return fail(0, "Escape function kelvorin_nativesql is required with escape function "
                   "kelvorin_web_service");
  }
  if (Error err = runPendingServiceCalls(rows, notes)) return err;
  if (rows.m_byAGKR != 0) {
    if (rows.serverConfig().M_uAGKRSupport != 1) {
      return fail(0, "Database does not support Auto-Generated Key Retrieval (AGKR)");
    }
    if (rows.m_bTryRapidstow || rows.m_bRequireRapidstow) {
      return fail(0, "Auto-Generated Key Retrieval (AGKR) cannot be used with Rapidstow");
    }
    if (rows.m_bTryRapidpull || rows.m_bRequireRapidpull) {
      return fail(0, "Auto-Generated Key Retrieval (AGKR) cannot be used with Rapidpull");
    }
  }
  if (rows.m_sFieldQuote == rows.m_sFieldSeparator) {
    return fail(550, formatV("Different values must be specified for the field quote and field "
                             "separator characters, but the same value %v was used",
                             rows.m_sFieldQuote));
  }
  if (!rows.m_sExportPathName.empty()) {
    if (rows.m_bNoExecute) {
      rows.m_sExportPathName.clear();
      rows.m_nFileExporterType = 0;
    } else if (Error errFile = ensureWritableFile(rows.m_sExportPathName)) {
      return fail(548,
                  formatV("Escape function %v specifies an inaccessible file %v",
                          rows.m_nFileExporterType == 1 ? "KELVORIN_WRITE_CSV" : "unknown",
                          rows.m_sExportPathName),
                  errFile);
    }
  }
  if (rows.m_bLSN) {
    if (!rows.m_bNoExecute) {
      return fail(0, "Escape function kelvorin_nativesql is required with escape function "
                     "kelvorin_logon_sequence_number");
    }
    if (rows.m_bGetErrors) {
      return fail(0, "Escape functions kelvorin_logon_sequence_number and kelvorin_get_errors "
                     "cannot be used together");
    }
    if (rows.m_bGetWarnings) {
      return fail(0, "Escape functions kelvorin_logon_sequence_number and kelvorin_get_warnings "
                     "cannot be used together");
    }
    if (rows.m_sNativeSQL.empty()) {
      rows.m_sNativeSQL = decimal(con.m_uLogonSequenceNumber);
    } else {
      auto job = bulkJobFor(con, rows.m_sNativeSQL);
      rows.m_sNativeSQL =
          job && job->bConnected ? decimal(job->uControlLogonSequenceNumber) : std::string();
    }
  }
  if (rows.m_bGetErrors) {
    if (!rows.m_bNoExecute) {
      return fail(0, "Escape function kelvorin_nativesql is required with escape function "
                     "kelvorin_get_errors");
    }
    if (rows.m_bGetWarnings) {
      return fail(0, "Escape functions kelvorin_get_errors and kelvorin_get_warnings cannot be "
                     "used together");
    }
    auto it = con.m_mapRequestToErrors.find(rows.m_sNativeSQL);
    rows.m_sNativeSQL = it == con.m_mapRequestToErrors.end() ? std::string() : joinLines(it->second);
  }
  if (rows.m_bGetWarnings) {
    if (!rows.m_bNoExecute) {
      return fail(0, "Escape function kelvorin_nativesql is required with escape function "
                     "kelvorin_get_warnings");
    }
    auto job = bulkJobFor(con, rows.m_sNativeSQL);
    rows.m_sNativeSQL = job ? joinLines(job->asWarnings) : std::string();
  }
  return Error();
}

std::mutex g_mutexEscapeServices;
std::shared_ptr<EscapeServices> g_pEscapeServices;

}  // namespace

// ---- Public functions ---------------------------------------------------------------------

Error toNativeSQL(KelvorinRows& rows) {
  kelvorinConnection& con = rows.con();
  const bool bExportSession = rows.partition() == SessionPartition::Export;
  std::string_view sInput = rows.m_stmt->m_sRequestText;
  if (!bExportSession) sInput = trimSpace(sInput);

  auto fail = [&](std::string_view sMessage) { return con.makeDriverError(Error(), 0, sMessage); };

  TextTree tree;
  Pieces aRoot;
  int nState = PLAIN;
  TranslationNotes notes;
  std::vector<blockElement> blockStack;
  // Where text goes: the innermost open block, else the request itself.
  auto out = [&]() -> Pieces& { return blockStack.empty() ? aRoot : blockStack.back().aPieces; };
  std::size_t i = 0;
  while (i < sInput.size()) {
    std::string_view sRest = sInput.substr(i);
    // The raw block request of a bulk-export data session travels byte for byte.
    const bool bRawTailPossible = bExportSession && rows.m_bSendOnly;
    if (bRawTailPossible && static_cast<std::int64_t>(sRest.size()) == con.m_nRapidpullReqMsgLen) {
      appendText(out(), sRest);
      break;
    }
    // Bytes that no token, clause or block rule looks at are copied in one piece (in every
    // state the result is the same as copying them character by character).
    if (!bRawTailPossible) {
      std::size_t n = 0;
      while (n < sRest.size() && !isLexerByte(sRest[n])) ++n;
      if (n > 0) {
        appendText(out(), sRest.substr(0, n));
        i += n;
        continue;
      }
    }
    if (std::size_t n = processToken(nState, sRest, out())) {
      i += n;
      continue;
    }
    if (nState == PLAIN) {
      const char c = sRest.front();
      if (c == '{') {
        blockElement block;
        block.aPieces.reserve(8);
        std::size_t nConsumed = 0;
        bool bMatched = false;
        for (std::size_t k = 0; k < std::size(CLAUSE_KEYWORDS) && !bMatched; ++k) {
          if (processEscapeClause(*g_escapePatterns.aClauses[k], CLAUSE_KEYWORDS[k].pcReplacement,
                                  sRest, block.aPieces, nConsumed)) {
            bMatched = true;
            block.bFunc = CLAUSE_KEYWORDS[k].bFunc;
            block.bCall = CLAUSE_KEYWORDS[k].bCall;
          }
        }
        if (!bMatched) return fail(catV("Unrecognized escape syntax ", sRest));
        blockStack.push_back(std::move(block));
        i += nConsumed;
        continue;
      }
      if (c == '}') {
        ++i;
        if (blockStack.empty()) return fail("Unexpected escape syntax character }");
        blockElement block = std::move(blockStack.back());
        blockStack.pop_back();
        if (block.nParenDepth > 0) return fail("Too many open parentheses inside escape syntax");
        if (block.bCall && block.nParenPairCount == 0) {
          Pieces& a = block.aPieces;
          while (!a.empty() && (tree.size(a.back()) == 0 || tree.last(a.back()) == ';')) {
            Piece& p = a.back();
            if (!p.isText()) p = tree.flat(p);
            while (!p.sText.empty() && p.sText.back() == ';') p.sText.pop_back();
            if (!p.sText.empty()) break;
            a.pop_back();
          }
          appendText(a, "()");
        } else if (block.bFunc) {
          if (Error err = processEscapeBlock(rows, tree, block, notes)) return err;
        }
        out().push_back(tree.add(std::move(block.aPieces)));
        continue;
      }
      if (!blockStack.empty()) {
        blockElement& block = blockStack.back();
        bool bSeparator = false;
        if (c == '(') {
          if (block.nParenDepth == 0) {
            if (block.nParenPairCount > 0) {
              return fail("Too many pairs of parentheses inside escape syntax");
            }
            bSeparator = true;
          }
          ++block.nParenDepth;
        } else if (c == ',') {
          bSeparator = block.nParenDepth == 1;
        } else if (c == ')') {
          if (block.nParenDepth-- == 1) {
            ++block.nParenPairCount;
            bSeparator = true;
          }
          if (block.nParenDepth < 0) {
            return fail("Too many close parentheses inside escape syntax");
          }
        }
        if (bSeparator) {
          // The separator is a piece of its own, and the text after it starts another.
          block.aiSeparators.push_back(block.aPieces.size());
          block.aPieces.push_back(Piece{std::string(1, c)});
          block.aPieces.push_back(Piece{});
          ++i;
          continue;
        }
      }
    }
    // Copy one character; a byte that starts no valid UTF-8 sequence is a character of its own.
    std::size_t n = std::max<std::size_t>(1, validUTF8SequenceLength(sRest));
    appendText(out(), sRest.substr(0, n));
    i += n;
  }
  if (!blockStack.empty()) return fail("Missing escape syntax character }");
  std::string sOut;
  sOut.reserve(sInput.size() + 16);
  tree.write(aRoot, 0, aRoot.size(), sOut);
  rows.m_sNativeSQL = std::move(sOut);
  return checkTranslation(rows, notes);
}

std::string nativeSQLForLog(const KelvorinRows& rows) {
  if (rows.m_bNativeSQLHoldsToken) return std::string(SECRET_MASK);
  return rows.m_sNativeSQL;
}

std::pair<bool, std::string> validateFieldDelimiter(std::string_view s) {
  if (s == "''''") return {true, "'"};
  if (s == "\"\"\"\"") return {true, "\""};
  // Split into at most four code points; an invalid byte is one character of its own.
  std::vector<std::string_view> asChars;
  for (std::size_t i = 0; i < s.size() && asChars.size() < 4;) {
    std::size_t n = validUTF8SequenceLength(s.substr(i));
    asChars.push_back(s.substr(i, std::max<std::size_t>(n, 1)));
    i += std::max<std::size_t>(n, 1);
  }
  const bool bThree = asChars.size() == 3 &&
                      asChars[0].data() + asChars[0].size() + asChars[1].size() +
                              asChars[2].size() == s.data() + s.size();
  if (bThree && asChars[0] == asChars[2] && (asChars[0] == "'" || asChars[0] == "\"")) {
    std::string_view sMiddle = asChars[1];
    const bool bValidSequence = validUTF8SequenceLength(sMiddle) == sMiddle.size();
    const bool bValid = bValidSequence && sMiddle != "\r" && sMiddle != "\n" &&
                        sMiddle != "\xEF\xBF\xBD";
    return {bValid, std::string(sMiddle)};
  }
  return {false, std::string(s)};
}

ParsedParameterType parseEscapeParameterMetadata(std::string_view sType) {
  static const RE2 s_reGroup(R"( ?\(([0-9, ]+)\))");
  static const RE2 s_reDigits(R"(([0-9]+))");
  static const RE2 s_reSmallDigit(R"(([0-6]))");
  static const RE2 s_reToSecondScale(R"((?:.*)TO SECOND ?\(([0-6])\))");
  static const RE2 s_reIntervalDigits(R"(INTERVAL [A-Z]* ?\(([0-4])\).*)");

  ParsedParameterType parsed;
  std::string sBase(sType);
  RE2::GlobalReplace(&sBase, s_reGroup, "");
  if (auto iPeriod = sBase.find("PERIOD ("); iPeriod != std::string::npos) {
    sBase.replace(iPeriod, 8, "PERIOD(");
  }
  parsed.sBaseType = sBase;

  // Numbers wrap into their field's width.
  auto toNumber = [](std::string_view sDigits) {
    std::uint64_t u = 0;
    for (char c : sDigits) u = u * 10 + static_cast<std::uint64_t>(c - '0');
    return u;
  };
  auto allMatches = [&](const RE2& re) {
    std::vector<std::uint64_t> au;
    re2::StringPiece input(sType.data(), sType.size());
    re2::StringPiece match;
    while (RE2::FindAndConsume(&input, re, &match)) au.push_back(toNumber(match));
    return au;
  };
  auto firstCapture = [&](const RE2& re) -> std::optional<std::uint64_t> {
    re2::StringPiece match;
    if (!RE2::PartialMatch(re2::StringPiece(sType.data(), sType.size()), re, &match)) {
      return std::nullopt;
    }
    return toNumber(match);
  };
  auto isOneOf = [&](std::initializer_list<std::string_view> as) {
    return std::find(as.begin(), as.end(), std::string_view(sBase)) != as.end();
  };

  if (sBase == "DECIMAL") {
    auto au = allMatches(s_reDigits);
    if (au.size() > 0) parsed.uPrecision = static_cast<std::uint8_t>(au[0]);
    if (au.size() > 1) parsed.uScale = static_cast<std::uint8_t>(au[1]);
  } else if (isOneOf({"BYTE", "CHAR", "JSON", "VARBYTE", "VARCHAR", "DATASET STORAGE FORMAT CSV",
                      "DATASET STORAGE FORMAT AVRO"})) {
    // A length is never wrapped: digits beyond 64 bits are kept for the caller to refuse.
    re2::StringPiece match;
    if (RE2::PartialMatch(re2::StringPiece(sType.data(), sType.size()), s_reDigits, &match)) {
      std::uint64_t u = 0;
      auto [p, ec] = std::from_chars(match.data(), match.data() + match.size(), u);
      if (ec == std::errc() && p == match.data() + match.size()) {
        parsed.uByteCount = u;
      } else {
        parsed.sByteCountTooLarge.assign(match.data(), match.size());
      }
    }
  } else if (isOneOf({"TIME", "TIMESTAMP", "TIME WITH TIME ZONE", "TIMESTAMP WITH TIME ZONE",
                      "PERIOD(TIME)", "PERIOD(TIMESTAMP)", "PERIOD(TIME WITH TIME ZONE)",
                      "PERIOD(TIMESTAMP WITH TIME ZONE)"})) {
    parsed.uScale = static_cast<std::uint8_t>(firstCapture(s_reDigits).value_or(6));
  } else if (sBase == "INTERVAL SECOND") {
    auto au = allMatches(s_reSmallDigit);
    parsed.uIntervalDigits = static_cast<std::uint16_t>(au.size() > 0 ? au[0] : 2);
    parsed.uScale = static_cast<std::uint8_t>(au.size() > 1 ? au[1] : 6);
  } else if (isOneOf({"INTERVAL DAY TO SECOND", "INTERVAL HOUR TO SECOND",
                      "INTERVAL MINUTE TO SECOND"})) {
    parsed.uScale = static_cast<std::uint8_t>(firstCapture(s_reToSecondScale).value_or(6));
    parsed.uIntervalDigits =
        static_cast<std::uint16_t>(firstCapture(s_reIntervalDigits).value_or(2));
  } else if (isOneOf({"INTERVAL YEAR", "INTERVAL MONTH", "INTERVAL DAY", "INTERVAL HOUR",
                      "INTERVAL MINUTE", "INTERVAL YEAR TO MONTH", "INTERVAL DAY TO HOUR",
                      "INTERVAL DAY TO MINUTE", "INTERVAL HOUR TO MINUTE"})) {
    parsed.uIntervalDigits =
        static_cast<std::uint16_t>(firstCapture(s_reIntervalDigits).value_or(2));
  }
  return parsed;
}

namespace {

// A copy in which every text, object keys included, is valid UTF-8: each byte that starts no
// valid sequence becomes U+FFFD.
nlohmann::ordered_json withValidUTF8(const nlohmann::ordered_json& value) {
  if (value.is_string()) return toValidUTF8(value.get_ref<const std::string&>());
  if (value.is_array()) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const auto& v : value) a.push_back(withValidUTF8(v));
    return a;
  }
  if (value.is_object()) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      o[toValidUTF8(it.key())] = withValidUTF8(it.value());
    }
    return o;
  }
  return value;
}

}  // namespace

std::string safeMarshal(const ErrorSource& src, const nlohmann::ordered_json& value) {
  KV_TRACE_SCOPE(src.hasTraceLog(), "safeMarshal ", value.type_name());
  std::string sJSON;
  try {
    try {
      sJSON = value.dump();
    } catch (const nlohmann::json::type_error&) {
      // Text that is no UTF-8 (a column title in a server's code page, say) is written with
      // U+FFFD in place of each bad byte, as the other JSON writers do, instead of losing the
      // whole document. The copy is made only on this rare path.
      sJSON = withValidUTF8(value).dump();
    }
  } catch (const nlohmann::json::exception& e) {
    if (src.hasDebugLog()) debugLog(formatV("safeMarshal: %v", e.what()));
    return {};
  }
  // <, > and & occur only inside strings, so they can be escaped in the finished text.
  std::string s;
  s.reserve(sJSON.size());
  for (char c : sJSON) {
    switch (c) {
      case '<': s += "\\u003c"; break;
      case '>': s += "\\u003e"; break;
      case '&': s += "\\u0026"; break;
      default: s += c;
    }
  }
  return s;
}

platform::Result<std::string> EscapeServices::webService(KelvorinRows& rows, std::string_view sMethod,
                                                         std::string_view sURL, std::string_view sRequestBody) {
  return rows.webService(sMethod, sURL, sRequestBody);
}

platform::Result<std::string> EscapeServices::provideToken(KelvorinRows& rows) { return rows.provideToken(); }

std::optional<EscapeServices::BulkJobFacts> EscapeServices::bulkJobFacts(const bulkManager& job) {
  if (const auto* pLoad = std::get_if<std::shared_ptr<rapidstowManager>>(&job); pLoad && *pLoad) {
    rapidstowManager& load = (*pLoad)->Value();
    BulkJobFacts facts;
    facts.bConnected = load.isConnected();
    if (const kelvorinConnection* pControl = load.getControlSession()) {
      facts.uControlLogonSequenceNumber = pControl->m_uLogonSequenceNumber;
    }
    facts.asWarnings = load.getWarnings();
    return facts;
  }
  if (const auto* pExport = std::get_if<std::shared_ptr<rapidpullManager>>(&job); pExport && *pExport) {
    rapidpullManager& m = **pExport;
    BulkJobFacts facts;
    facts.bExport = true;
    facts.bConnected = m.isConnected();
    if (kelvorinConnection* pControl = m.getControlSession()) {
      facts.uControlLogonSequenceNumber = pControl->m_uLogonSequenceNumber;
    }
    facts.asWarnings = m.getWarnings();
    return facts;
  }
  return std::nullopt;
}

void EscapeServices::takeFileExporter(KelvorinRows& rows, const bulkManager& job) {
  const auto* pExport = std::get_if<std::shared_ptr<rapidpullManager>>(&job);
  if (pExport == nullptr || !*pExport) return;
  rows.m_fileExporter = (*pExport)->getFileExporter();
  rows.m_nFileExporterType = (*pExport)->getFileExporterType();
}

std::shared_ptr<EscapeServices> escapeServices() {
  std::lock_guard lock(g_mutexEscapeServices);
  if (!g_pEscapeServices) g_pEscapeServices = std::make_shared<EscapeServices>();
  return g_pEscapeServices;
}

void setEscapeServices(std::shared_ptr<EscapeServices> pServices) {
  std::lock_guard lock(g_mutexEscapeServices);
  g_pEscapeServices = std::move(pServices);
}

std::string nemRuntimeText() {
#if defined(__APPLE__)
  constexpr std::string_view PLATFORM = "darwin amd64";
#elif defined(__x86_64__)
  constexpr std::string_view PLATFORM = "linux amd64";
#elif defined(__i386__)
  constexpr std::string_view PLATFORM = "linux 386";
#elif defined(__powerpc64__)
  constexpr std::string_view PLATFORM = "linux ppc64le";
#elif defined(__aarch64__)
  constexpr std::string_view PLATFORM = "linux arm64";
#else
  constexpr std::string_view PLATFORM = "unknown";
#endif
  return catV("c++", static_cast<long>(__cplusplus), " ", PLATFORM);
}

}  // namespace kelvorinsql
