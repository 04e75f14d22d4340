// The parcels of a request message: parameter descriptions, data rows, identity-provider tokens
// and the control-data trailer. Pure builders over the values they are given.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ByteSliceUtil.h"
#include "platform/Error.h"
#include "platform/SqlValue.h"
#include "requests/BindValues.h"
#include "requests/KelvorinRows.h"

namespace kelvorinsql {

// DEBUG lines "<title>: Parcel i of n <name> <flavor>", one per parcel of a response.
void debugLogParcelHeaders(std::string_view sTitle, std::span<const ByteSpan> aParcels);

// A response message and its parcels (sTitle names the DEBUG lines of the parcels when bDebug).
// A message shorter than its header, parcels that do not fit, or no parcel at all are a
// malformed response (an internal failure).
platform::Result<HeldResponse> holdResponse(Bytes&& abyMessage, std::string_view sTitle, bool bDebug);

// The error a batch reports for one of its rows.
struct batchStatementError {
  std::uint16_t m_uErrorCode = 0;
  std::string m_sErrorMsg;
};

// The response size a console or bulk-load data-session request asks for.
inline constexpr std::uint16_t PCLRESP_SIZE = 0xFE50;

// PCLDATAINFO (short form) or, with bLong, PCLDATAINFOX.
Bytes composeDataInfoParcel(bool bLong, std::span<const bindMetadata> aMetadata);
// PCLSTATEMENTINFO with one item per parameter and the closing item.
Bytes composeStatementInfoParcel(std::span<const bindMetadata> aMetadata);
// PCLINDICDATA, or PCLMULTIPARTINDICDATA with bMultipart, of one row whose values are wire
// values; anything else in the row is an internal failure.
platform::Result<Bytes> composeDataParcel(bool bMultipart, std::span<const platform::sql::Value> aRow);
// The PCLOAUTHTOKENS body; a scope or token longer than its 16-bit length is refused.
platform::Result<Bytes> composeOAuthTokensParcelBody(
    std::span<const std::pair<std::string, std::string>> aPairs);

// What the control-data trailer carries.
struct ControlDataPlan {
  bool bRecoverableProtocol = false;
  bool bRedrive = false;
  std::span<const std::uint8_t> abyContinueContext;  // empty: no continue context
  Bytes abyTokensBody;                               // empty: no token parcel
};
// The trailer: start parcel, the parcels the plan asks for, end parcel; the start and end
// parcels hold the trailer's total length.
Bytes composeControlData(const ControlDataPlan& plan);

}  // namespace kelvorinsql
