// A JSON picture (the form docs/pictures.md describes) turned into the protocol line that
// shows it, and checked with lanternboard's own parser before anything is sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

// Why a picture was refused: the key at fault ("ticker.speed"; "" for the whole message),
// a sentence for people, and the parser's code when the protocol itself refused the line.
struct Refusal {
  std::string key;
  std::string reason;
  bool has_code = false;
  int32_t code = 0;
};

struct Translation {
  bool ok = false;
  std::string line;         // the protocol line, without a line feed
  nlohmann::json picture;   // the picture normalised: every default filled in
  Refusal refusal;          // when !ok
};

// Longest protocol line the bridge sends: it and its line feed fit in the one read of
// 8192 bytes in which lanternboard takes a command.
constexpr size_t kMaxLineBytes = 8191;
// Largest message the bridge reads as JSON; anything longer could not make a line that fits.
constexpr size_t kMaxMessageBytes = 65536;

Translation translate_picture(const nlohmann::json& picture);

// An MQTT message: a picture, optionally with "at" (milliseconds since the Unix epoch, set by
// the publisher) beside its keys, which orders messages from several topics.
struct Message {
  Translation translation;
  bool has_at = false;
  int64_t at_ms = 0;
};
Message read_message(const void* payload, size_t bytes);

// Runs lanternboard's parser on the line: the result code, and whether the command ends
// exactly at the line's end (nothing after it would be ignored or taken as another one).
int32_t check_line(const std::string& line, bool* whole);
