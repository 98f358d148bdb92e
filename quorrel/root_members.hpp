// Chosen members of a JSON text's root object, read as parsing the whole text into a document
// and reading them with get_json_value gives them, without building the document.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// A root member's value, told apart as far as the getters of json_path tell kinds apart.
struct RootMember {
  enum class Kind { absent, text, number, boolean, other };
  Kind kind = Kind::absent;
  std::string text;   // of a text
  uint64_t bits = 0;  // of a number: its bits as get_json_value reads them
  bool flag = false;  // of a boolean
};

// Reads the root members named in names into members, one for each name in the same order. Of
// repeated keys the last counts; a root that is no object leaves every member absent. Throws
// nlohmann::json::parse_error for a text that is no JSON.
void read_root_members(const char* text, std::span<const std::string_view> names,
                       std::span<RootMember> members);

// Each sets out from a member as get_json_value does: an absent member leaves out unchanged and
// gives true; a member of a kind out does not take gives false.
bool take_member(std::string& out, RootMember& member);  // moves the text
bool take_member(uint64_t& out, const RootMember& member);
bool take_member(int32_t& out, const RootMember& member);
bool take_member(bool& out, const RootMember& member);
