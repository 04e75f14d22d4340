// The Client Attributes parcel that a logon sends when the database takes it: who and what the
// client is, how it is connected, and a summary of its settings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/ByteSliceUtil.h"
#include "core/ConParams.h"

namespace kelvorinsql {

class kelvorinConnection;

inline constexpr std::uint16_t PCLCLIATT_HOSTNAME = 7;
inline constexpr std::uint16_t PCLCLIATT_PROCTHRID = 8;
inline constexpr std::uint16_t PCLCLIATT_SYSUSERID = 9;
inline constexpr std::uint16_t PCLCLIATT_PROGNAME = 10;
inline constexpr std::uint16_t PCLCLIATT_OSNAME = 11;
inline constexpr std::uint16_t PCLCLIATT_VMUSERID = 12;
inline constexpr std::uint16_t PCLCLIATT_JOBNAME = 13;
inline constexpr std::uint16_t PCLCLIATT_ENVNAME = 14;
inline constexpr std::uint16_t PCLCLIATT_UIDSECPROD = 15;
inline constexpr std::uint16_t PCLCLIATT_GRPSECPROD = 16;
inline constexpr std::uint16_t PCLCLIATT_COORDNAME = 17;
inline constexpr std::uint16_t PCLCLIATT_TRANID = 18;
inline constexpr std::uint16_t PCLCLIATT_TERMID = 19;
inline constexpr std::uint16_t PCLCLIATT_USEROPERID = 20;
inline constexpr std::uint16_t PCLCLIATT_JOBID = 21;
inline constexpr std::uint16_t PCLCLIATT_VMNAME = 22;
inline constexpr std::uint16_t PCLCLIATT_QJPRELID = 23;
inline constexpr std::uint16_t PCLCLIATT_QNLIBRELID = 24;
inline constexpr std::uint16_t PCLCLIATT_SESSDESC = 25;
inline constexpr std::uint16_t PCLCLIATT_WORKLOAD = 26;
inline constexpr std::uint16_t PCLCLIATT_JOBDATA = 27;
inline constexpr std::uint16_t PCLCLIATT_CLIENTKIND = 28;
inline constexpr std::uint16_t PCLCLIATT_CLIENTVERSION = 29;
inline constexpr std::uint16_t PCLCLIATT_ClIENTATTRIBUTESEX = 30;
inline constexpr std::uint16_t PCLCLIATT_CLIENT_IPADDR_BY_CLIENT = 31;
inline constexpr std::uint16_t PCLCLIATT_CLIENT_PORT_BY_CLIENT = 32;
inline constexpr std::uint16_t PCLCLIATT_SERVER_IPADDR_BY_CLIENT = 33;
inline constexpr std::uint16_t PCLCLIATT_SERVER_PORT_BY_CLIENT = 34;
inline constexpr std::uint16_t PCLCLIATT_COP_SUFFIXED_HOST_NAME = 45;
inline constexpr std::uint16_t PCLCLIATT_QJP_SESSION_POOL_NAME = 51;
inline constexpr std::uint16_t PCLCLIATT_CLIENT_CONFIDENTIALITY_TYPE = 58;
inline constexpr std::uint16_t PCLCLIATT_END = 32767;

inline constexpr std::uint8_t CHARSET_CODE_UTF8 = 191;

// The platform of this build ("linux amd64", ...) and the run time it was built with followed
// by the platform.
extern const std::string G_sNemPlatform;
extern const std::string G_sNemRuntime;

// The whole Client Attributes parcel of the connection as it stands now.
Bytes composeClientAttributesParcel(const kelvorinConnection& con);

// One text attribute (id, length, character set, at most the first 1000 characters of the
// value) appended to the body.
void serializeStringAttribute(Bytes& abyBody, std::uint16_t uId, std::string_view sValue);
// The same, but nothing for an empty value.
void condSerializeStringAttribute(Bytes& abyBody, std::uint16_t uId, std::string_view sValue);

// The cryptography the library was built with: component name and version.
std::string getCryptoLibDesc();
// The system's libcrypto files mapped into the process, sorted and joined by blanks.
std::string getNativeCryptoLib(const ConParams& params);

// The settings summary and the TLS summary of the connection, and its confidentiality letter.
std::string composeSettingsSummary(const kelvorinConnection& con);
std::string composeTLSSummary(const kelvorinConnection& con);
char confidentialityLetter(const kelvorinConnection& con);

inline std::string_view yn(bool b) { return b ? "Y" : "N"; }
inline std::string_view coalesce(std::string_view sFirst, std::string_view sSecond) {
  return sFirst.empty() ? sSecond : sFirst;
}

}  // namespace kelvorinsql
