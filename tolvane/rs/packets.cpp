/*
 * Builds the byte packets that the UDP harness sends, as functions without shared state. A builder
 * lays out a zeroed frame, fills in any payload and seals it. Sealing comes last, because the
 * checksum covers the bytes written before it.
 */
#include "rs/packets.hpp"

#include <algorithm>

namespace rs {
namespace {

// Header, data length, frame id and control; zero payload and checksum places.
std::vector<std::uint8_t> Frame(std::uint8_t dataLen, std::uint8_t frameId, std::uint8_t control) {
  // The length byte counts frame id, control and payload, but not the header, itself or the
  // checksum, hence + 4: a length of 10 gives 14 bytes, with the payload at 5 to 12 and the
  // checksum at 13.
  std::vector<std::uint8_t> p(static_cast<std::size_t>(dataLen) + 4, 0);
  p[0] = rs_header1;
  p[1] = rs_header2;
  p[2] = dataLen;
  p[3] = frameId;
  p[4] = control;
  return p;
}

std::vector<std::uint8_t> Sealed(std::vector<std::uint8_t> p) {
  p.back() = calcChecksum(std::span(p).subspan(2, p.size() - 3));
  return p;
}

// High byte first: -3000 arrives as 0xF448 and is stored as F4 48.
void PutInt16(std::vector<std::uint8_t>& p, std::size_t at, std::uint16_t v) {
  p[at] = static_cast<std::uint8_t>(v >> 8);
  p[at + 1] = static_cast<std::uint8_t>(v & 0xFF);
}

}  // namespace

std::uint8_t calcChecksum(std::span<const std::uint8_t> covered) {
  std::uint8_t sum = 0xFF;
  for (std::uint8_t b : covered) sum ^= b;
  return sum;
}

std::vector<std::uint8_t> buildDebugPacket() { return Sealed(Frame(debug_pkt_data_len, frame_id_debug, ctrl_mode_joystick)); }

std::vector<std::uint8_t> buildModePacket(std::uint8_t control, std::int16_t pan, std::int16_t tilt, std::int16_t roll,
                                          std::uint8_t modeSelect) {
  auto p = Frame(mode_pkt_data_len, frame_id_mode, control);
  PutInt16(p, 5, static_cast<std::uint16_t>(pan));
  PutInt16(p, 7, static_cast<std::uint16_t>(tilt));
  PutInt16(p, 9, static_cast<std::uint16_t>(roll));
  p[11] = modeSelect;
  return Sealed(std::move(p));
}

std::vector<std::uint8_t> buildShortModePacket(std::uint8_t control) {
  return Sealed(Frame(mode_short_pkt_data_len, frame_id_mode, control));
}

std::vector<std::uint8_t> buildVisPacket(std::uint8_t control, std::int32_t speed) {
  auto p = Frame(vis_pkt_data_len, frame_id_visible, control);
  if (control == vis_ctrl_zoom_in || control == vis_ctrl_zoom_out) {
    // Larger speeds wrap: 70000 goes out as 4464.
    PutInt16(p, 5, static_cast<std::uint16_t>(static_cast<std::uint32_t>(speed) & 0xFFFF));
  }
  return Sealed(std::move(p));
}

std::int32_t toJoystickVal(std::int32_t speed) {
  // 10 and more reach the cap; computed wide so that large speeds cannot overflow.
  const std::int64_t v = static_cast<std::int64_t>(speed) * joystick_speed_factor;
  // The cap keeps the value and its negation inside int16_t, to which sendManualPTZ narrows it.
  // There is no lower bound, so the caller must pass a positive speed.
  return static_cast<std::int32_t>(std::min<std::int64_t>(v, 30000));
}

}  // namespace rs
