/*
 * Builds the byte strings sent to the service manager. Attach blocks carry credentials with
 * one-byte lengths. Start requests are a series of items, each a code followed either by a 2-byte
 * length and text or by a 4-byte little-endian number. Small append helpers write each item, and
 * each builder calls them in a fixed order. A builder raises before returning anything when a
 * required field is missing or an item is too long for its length.
 */
#include "backup/service_requests.h"

#include <algorithm>

#include "backup/service_error.h"

namespace tarnby {
namespace {

// Blank means every byte is at most 32 (a space or a control byte). An empty path is blank as
// well, so it is skipped.
bool IsBlank(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) <= 32; });
}

// Writes the lowest byte first: the value 513 written in 4 bytes gives 01 02 00 00.
void AppendLittleEndian(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// Code, 2-byte little-endian length and the text; nothing for "".
void AppendText(std::string& request, char code, const std::string& text) {
  // An empty text adds no item at all, so each builder checks its required fields itself.
  if (text.empty()) return;
  // The length travels in two bytes; a longer text would be cut off silently.
  if (text.size() > kMaxServiceBlockLength)
    throw ClientLibraryError(Format("A start parameter of %zu bytes is longer than the %zu allowed",
                                    text.size(), kMaxServiceBlockLength));
  request += code;
  AppendLittleEndian(request, static_cast<uint32_t>(text.size()), 2);
  request += text;
}

// Code and the value as 4 bytes little-endian.
void AppendNumber(std::string& request, char code, uint32_t value) {
  request += code;
  AppendLittleEndian(request, value, 4);
}

void AppendCredential(std::string& block, char code, const std::string& value, const char* what) {
  if (value.empty()) return;
  // The length travels in one byte; a longer value would be cut off silently.
  if (value.size() > 255)
    throw ClientLibraryError(
        Format("The %s is %zu bytes long; the service manager accepts at most 255", what,
               value.size()));
  block += code;
  block += static_cast<char>(value.size());
  block += value;
}

}  // namespace

std::string BuildAttachBlock(const ServiceCredentials& credentials) {
  // Every attach block opens with the two version bytes.
  std::string block{spb::kVersion, spb::kCurrentVersion};
  AppendCredential(block, spb::kUserName, credentials.user_name, "user name");
  AppendCredential(block, spb::kPassword, credentials.password, "password");
  return block;
}

std::string BuildDatabaseAttachBlock(const ServiceCredentials& credentials) {
  std::string block(1, spb::kDatabaseBlockVersion);
  AppendCredential(block, spb::kDatabaseUserName, credentials.user_name, "user name");
  AppendCredential(block, spb::kDatabasePassword, credentials.password, "password");
  return block;
}

uint32_t BackupOptionsWord(const BackupRequestOptions& options) {
  uint32_t word = 0;
  // Each option sets the bit at its enum position. A set cannot repeat an option, so
  // IgnoreChecksums and ConvertExtTables give 1 | 64 = 0x41.
  for (BackupRequestOption option : options) word |= 1u << static_cast<int>(option);
  return word;
}

std::string BuildBackupRequest(const BackupRequest& request) {
  if (request.database.empty()) RaiseClientError(ClientErrorCode::kStartParameters);
  // Item order: action, database, options word (always sent, 0 when there are no options), verbose
  // flag, blocking factor, then each file with its optional length.
  std::string bytes(1, spb::kActionBackup);
  AppendText(bytes, spb::kDatabaseName, request.database);
  AppendNumber(bytes, spb::kOptions, BackupOptionsWord(request.options));
  if (request.verbose) bytes += spb::kVerbose;
  if (request.blocking_factor > 0)
    AppendNumber(bytes, spb::kBackupFactor, static_cast<uint32_t>(request.blocking_factor));
  for (const BackupFileSpec& file : request.files) {
    if (IsBlank(file.path)) continue;
    AppendText(bytes, spb::kBackupFile, file.path);
    // The length item follows its own file item, so a split backup alternates names and lengths.
    if (file.length) AppendNumber(bytes, spb::kBackupLength, *file.length);
  }
  return bytes;
}

std::string BuildBackupToClientRequest(const BackupRequest& request) {
  // Only the database and options are copied. The streamed request therefore carries no verbose
  // flag or blocking factor, and kBackupToClientFile is its only file.
  BackupRequest streamed;
  streamed.database = request.database;
  streamed.options = request.options;
  streamed.files.push_back({kBackupToClientFile});
  return BuildBackupRequest(streamed);
}

std::string BuildRestoreRequest(const RestoreRequest& request) {
  if (request.database.empty()) RaiseClientError(ClientErrorCode::kStartParameters);
  std::string bytes(1, spb::kActionRestore);
  bool any_file = false;
  for (const std::string& file : request.files) {
    if (IsBlank(file)) continue;
    AppendText(bytes, spb::kBackupFile, file);
    any_file = true;
  }
  // Checked after the loop, so a list holding only blank paths is refused like an empty one.
  if (!any_file) RaiseClientError(ClientErrorCode::kStartParameters);
  // The restore sends its files before the database, the reverse of the backup's order.
  AppendText(bytes, spb::kDatabaseName, request.database);
  AppendNumber(bytes, spb::kOptions, request.replace ? spb::kRestoreReplace : spb::kRestoreCreate);
  if (request.verbose) bytes += spb::kVerbose;
  return bytes;
}

std::string BuildValidateRequest(const std::string& database) {
  if (database.empty()) RaiseClientError(ClientErrorCode::kStartParameters);
  std::string bytes(1, spb::kActionRepair);
  AppendText(bytes, spb::kDatabaseName, database);
  // 0x01 | 0x80 gives the options word 0x81.
  AppendNumber(bytes, spb::kOptions, spb::kRepairValidateDatabase | spb::kRepairFull);
  return bytes;
}

}  // namespace tarnby
