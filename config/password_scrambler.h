// Scrambling of the database passwords stored in the configuration file: each byte
// becomes two characters of a rotating 16-character key, hidden among random filler.
// Pure functions apart from one mutex-guarded generator; safe on any thread.
#pragma once

#include <cstdint>
#include <string>

namespace tarnby {

// Characters a key may use; the filler is drawn from those not in the key.
inline constexpr char kScrambleAlphabet[] =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz+/";
// The one key shared by both programs and every entry.
inline constexpr char kScramblingKey[] = "Vw4pLx9QaR2nZe7K";
// What UnscramblePassword yields for input it cannot decode.
inline constexpr char kUnscrambleFailure[] = "\x01";

// Bytes of text as key characters with min_filler..max_filler random filler
// characters after each (the limits are swapped when reversed, the maximum capped
// at 100). Returns "" for an invalid key.
std::string ScramblePassword(const std::string& text, const std::string& key,
                             uint16_t min_filler, uint16_t max_filler);

// Inverse of ScramblePassword; characters not in the key are ignored. Returns
// kUnscrambleFailure for an invalid key or an odd number of key characters.
std::string UnscramblePassword(const std::string& scrambled, const std::string& key);

// count distinct characters of pool (count capped at the pool size), in the order
// drawn.
std::string PickRandomChars(const std::string& pool, int count);

// Reseeds the filler generator; ConfigStartup does this with the time of day.
void SeedPasswordFiller(uint64_t seed);

}  // namespace tarnby
