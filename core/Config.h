// The database's and the gateway's configuration as their replies to the Config message state
// them: the records, their parsers and their JSON forms. A record is built by its parser and never
// changed afterwards; the connection replaces its reference to a new one.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/ByteSliceUtil.h"
#include "base/ErrorUtil.h"
#include "platform/Error.h"

namespace kelvorinsql {

// One interface processor of the Config Response.
struct vproc {
  std::uint16_t M_uVProcNumber = 0;
  std::uint8_t M_uVProcState = 0;
};

// One character set the database offers.
struct charset {
  std::string M_sCharsetName;  // white space removed at both ends
  std::uint8_t M_uCharsetCode = 0;
  std::uint8_t m_uInternationalHash = 0;
};

// The database's configuration (Config Response parcel). One-byte fields hold the byte as sent;
// for the support flags 0 means not offered. A field whose item or position did not arrive keeps
// 0 or the empty text. One-character texts hold the character whose code point is the byte.
struct config {
  std::uint32_t M_uFirstSessionNumber = 0;
  std::uint32_t M_uFirstRequestNumber = 0;
  std::uint16_t M_uMaxSessionCount = 0;
  std::uint16_t M_uIFPCount = 0;
  std::vector<vproc> M_aVProcs;
  std::uint16_t M_uAMPCount = 0;
  std::vector<std::uint16_t> M_auAMPNumbers;
  std::uint8_t M_uDefaultCharsetCode = 0;
  std::uint16_t M_uCharsetCount = 0;
  std::vector<charset> M_aCharsets;
  std::string M_sInDoubtSessionsExist;
  std::uint8_t m_uExtensionAreaFollows = 0;
  // Extension item 1.
  std::string M_sDefaultTransactionSemantics;
  // Extension item 6.
  std::uint8_t M_uANSIDateTimeSupport = 0;
  std::string M_sDefaultDateForm;
  // Extension item 7: the limits.
  std::string M_sDefaultRowSize;
  std::uint16_t M_uMaxMultiTSRSegmentCount = 0;
  std::uint32_t M_uMaxMultiTSRSegmentSize = 0;
  std::uint32_t M_uMaxRowSizeInBytes = 0;
  std::uint64_t M_uMaxLOBSizeInBytes = 0;
  std::uint32_t M_uMaxRequestSizeInBytes = 0;
  std::uint32_t M_uMaxResponseSizeInBytes = 0;
  std::uint32_t M_uMaxSPParameterCount = 0;
  std::uint32_t M_uMaxColumnsInGroupBy = 0;
  std::uint32_t M_uMaxColumnsInOrderBy = 0;
  std::uint32_t M_uMaxColumnsInSelect = 0;
  std::uint32_t M_uMaxColumnsInTable = 0;
  std::uint32_t M_uMaxObjectNameLengthInChars = 0;
  std::uint32_t M_uMaxTablesInSelect = 0;
  std::uint32_t M_uMaxUsingFieldCount = 0;
  std::uint32_t M_uMaxUsingDataSizeInBytes = 0;
  std::uint32_t M_uMaxByteLiteralLengthInChars = 0;
  std::uint32_t M_uMaxCharLiteralLengthInChars = 0;
  std::uint32_t M_uMaxDecimalPrecision = 0;
  std::uint32_t M_uMaxColumnDataSizeInBytes = 0;
  std::uint32_t M_uMaxVarcharLengthInChars = 0;
  std::uint32_t M_uMaxCharLengthInChars = 0;
  std::uint32_t M_uMaxGraphicLengthInChars = 0;
  std::uint32_t M_uMaxVargraphicLengthInChars = 0;
  std::uint32_t M_uMaxVarbyteSizeInBytes = 0;
  std::uint32_t M_uMaxByteSizeInBytes = 0;
  std::uint32_t M_uMaxParameterCountInRequest = 0;
  std::uint32_t M_uMaxTimeScale = 0;
  std::uint32_t M_uMaxTimestampScale = 0;
  std::uint32_t M_uMaxIntervalToSecondScale = 0;
  std::uint32_t M_uMaxDeferredByNameFileNameBytes = 0;
  std::uint32_t M_uMaxAvailableBytesInResponseRow = 0;
  std::uint32_t M_uMaxJsonByteCount = 0;
  std::uint32_t M_uMaxRequestTextByteCount = 0;
  std::uint32_t M_uMaxRecordCountInIteratedRequest = 0;
  // Extension item 9.
  std::uint8_t M_uSSOSupported = 0;
  // Extension item 10.
  std::uint8_t M_uAtomicUpsertSupport = 0;
  std::uint8_t M_uDMLArraySupport = 0;
  std::uint8_t M_uMergeIntoSupport = 0;
  std::uint8_t M_uOUTParamArgMarkerSupport = 0;
  std::uint8_t M_uLargeDecimalAndBigintSupport = 0;
  std::uint8_t M_uAGKRSupport = 0;
  std::uint8_t M_uQueryBandSupport = 0;
  std::uint8_t M_uFullANSIMergeSupport = 0;
  std::uint8_t M_uLoggingErrorsSupport = 0;
  std::uint8_t M_uColumnCorrelationSupport = 0;
  std::uint8_t M_uTemporalSemanticsSupport = 0;
  std::uint8_t M_uQueryBandProxyUserSupport = 0;
  std::uint8_t M_uUserDefinedIndexSupport = 0;
  std::uint8_t M_uTrustedSQLRequestSupport = 0;
  std::uint8_t M_uMandatoryAccessControlSupport = 0;
  std::uint8_t M_uUserDefinedOperatorSupport = 0;
  std::uint8_t M_uXMLDataTypeAndXQuerySupport = 0;
  std::uint8_t M_uTemporalEnabledLevel = 0;
  std::uint8_t M_uPartitionLevelLockingSupport = 0;
  std::uint8_t M_uBooleanDataTypeSupport = 0;
  std::uint8_t M_uJSONDataTypeSupport = 0;
  std::uint8_t M_uSecureZonesSupport = 0;
  std::uint8_t M_uUnicodePassThroughSupport = 0;
  std::uint8_t M_uAvroDatasetDataTypeSupport = 0;
  std::uint8_t M_uCSVDatasetDataTypeSupport = 0;
  std::uint8_t M_uTransformGroupForType = 0;
  std::uint8_t M_uODBCScalarFunctions = 0;
  std::uint8_t M_uOTFSupport = 0;
  std::uint8_t M_uVSDSupport = 0;
  // Extension item 11.
  std::uint8_t M_uMultipartParcelAndLOBSupport = 0;
  std::uint8_t M_uAPHRequestSupport = 0;
  std::uint8_t M_u1MBExtendedResponseSupport = 0;
  std::uint8_t M_uSSRCursorPositioningSupport = 0;
  std::uint8_t M_uUDTSupport = 0;
  std::uint8_t M_uAPHResponseSupport = 0;
  std::uint8_t M_uSIPResponseSupport = 0;
  std::uint8_t M_uIncreasedHashBucketsSupport = 0;
  std::uint8_t M_uSPDynamicResultSetsSupport = 0;
  std::uint8_t M_uMSRCursorPositioningSupport = 0;
  std::uint8_t M_uSIPRequestSupport = 0;
  std::uint8_t M_uStructSupport = 0;
  std::uint8_t M_uPeriodDataTypeSupport = 0;
  std::uint8_t M_uElicitByNameSupport = 0;
  std::uint8_t M_uClientAttributesParcelSupport = 0;
  std::uint8_t M_uFetchRowCountParcelSupport = 0;
  std::uint8_t M_uStatementIndependenceSupport = 0;
  std::uint8_t M_uRNPSupport = 0;
  std::uint8_t M_uArrayDataTypeSupport = 0;
  std::uint8_t M_uRowDataTypeSupport = 0;
  std::uint8_t M_uRedriveSupport = 0;
  std::uint8_t M_uControlDataSupport = 0;
  std::uint8_t M_uOverrideGeneratedValuesSupport = 0;
  std::uint8_t M_uNumberDataTypeSupport = 0;
  std::uint8_t M_uEnhancedStatementStatusSupport = 0;
  std::uint8_t M_uQJWMFailFastSupport = 0;
  std::uint8_t M_uBraidlinkClientAttributesSupport = 0;
  std::uint8_t M_uQJWMBraidlinkSupport = 0;
  std::uint8_t M_uBraidlinkStoredProcedureSupport = 0;
  std::uint8_t M_uSLOBClientToServerSupport = 0;
  std::uint8_t M_uSLOBServerToClientSupport = 0;
  std::uint8_t M_uBraidlinkCDCSupport = 0;
  // Extension item 12.
  std::uint8_t M_uLoadIdentityColumnSupport = 0;
  std::uint8_t M_uRapidpullNoSpoolSupport = 0;
  std::uint8_t M_uCheckWorkloadSupport = 0;
  std::uint8_t M_uPlurastowXProtocolSupport = 0;
  std::uint8_t M_uMonitorPartitionAsyncAbort = 0;
  std::uint8_t M_uMultipleTransformSupport = 0;
  // Extension item 13: the versions.
  std::string M_sPDEVersion;
  std::string M_sDatabaseVersion;
  std::uint32_t M_uDatabaseVersionNumber = 0;
  // Extension item 14.
  std::uint8_t M_uExtendedObjectNamesOnDisk = 0;
  std::uint8_t M_uExtendedObjectNamesInViews = 0;
  std::uint8_t M_uExtendedObjectNameProcessing = 0;
  std::uint8_t M_uExtendedObjectNamesInParcels = 0;

  // One JSON object, one member per field in field order; lower-case m_ fields are left out and
  // lists without members are null.
  std::string toJSON() const;
  // The field names with their values, for the DEBUG line.
  std::string String() const;
};

// The gateway's configuration (Gateway Config parcel).
struct gtwConfig {
  std::uint8_t M_uSSOSupport = 0;
  std::array<std::uint8_t, 4> m_abyQJGSSVersion{};
  std::string M_sQJGSSVersion;
  bool M_bUTF16Credentials = false;
  std::uint16_t M_uGatewayNodeId = 0;
  bool M_bRecoverableProtocol = false;
  bool M_bControlData = false;
  bool M_bRedrive = false;
  std::uint8_t M_uSecurityPolicy = 0;
  std::uint8_t M_uNegoMech = 0;
  std::string M_sIdentityProviderClientID;
  std::string M_sIdentityProviderURL;
  std::string M_sIdentityProviderOIDCScope;
  bool M_bSupportsTLS = false;
  std::uint8_t M_byOffersLegacyPort = 0;
  std::uint8_t M_byOffersHTTPSPort = 0;

  bool isLegacyPortAvailable() const { return !M_bSupportsTLS || M_byOffersLegacyPort != 0; }
  bool isHTTPSPortAvailable() const { return M_byOffersHTTPSPort != 0; }
  std::string toJSON() const;
  std::string String() const;
};

// Parses the body of a Config Response parcel (the bytes after its parcel header). Reads only the
// log setting and the text form of `con`. A short or malformed body is an internal failure.
platform::Result<std::shared_ptr<config>> parseConfigResponse(const ErrorSource& con,
                                                              ByteSpan abyBody);

// Parses a whole Gateway Config parcel, header included (the view may run on past the parcel).
// A short or malformed parcel is an internal failure.
platform::Result<std::shared_ptr<gtwConfig>> parseGtwConfig(const ErrorSource& con,
                                                            ByteSpan abyParcel);

}  // namespace kelvorinsql
