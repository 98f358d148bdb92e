// The Raysense camera head's packets: 55 AA, data length, frame id, control, payload, checksum.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace rs {

inline constexpr std::uint8_t rs_header1 = 0x55;
inline constexpr std::uint8_t rs_header2 = 0xAA;
inline constexpr std::uint8_t frame_id_mode = 0;
inline constexpr std::uint8_t frame_id_visible = 1;
inline constexpr std::uint8_t frame_id_debug = 5;
inline constexpr std::uint8_t ctrl_mode_manual = 1;
inline constexpr std::uint8_t ctrl_mode_joystick = 0xFF;
inline constexpr std::uint8_t ctrl_mode_enable = 0xAA;
inline constexpr std::uint8_t ctrl_mode_follow = 3;
inline constexpr std::uint8_t mode_sel_joystick_off = 0;
inline constexpr std::uint8_t mode_sel_joystick_on = 1;
inline constexpr std::uint8_t vis_ctrl_zoom_in = 1;
inline constexpr std::uint8_t vis_ctrl_zoom_out = 2;
inline constexpr std::uint8_t vis_ctrl_zoom_stop = 3;
inline constexpr std::uint8_t vis_ctrl_zoom_fov = 0x0A;
inline constexpr std::uint8_t vis_ctrl_af_on = 0x38;
inline constexpr std::uint8_t debug_pkt_data_len = 42;
inline constexpr std::uint8_t mode_pkt_data_len = 29;
inline constexpr std::uint8_t mode_short_pkt_data_len = 23;
inline constexpr std::uint8_t vis_pkt_data_len = 10;
inline constexpr std::int32_t joystick_speed_factor = 3000;

// 0xFF combined by exclusive or with every byte of `covered` (byte 2 up to the checksum).
std::uint8_t calcChecksum(std::span<const std::uint8_t> covered);

std::vector<std::uint8_t> buildDebugPacket();  // 46 bytes
std::vector<std::uint8_t> buildModePacket(std::uint8_t control, std::int16_t pan, std::int16_t tilt, std::int16_t roll,
                                          std::uint8_t modeSelect);  // 33 bytes
std::vector<std::uint8_t> buildShortModePacket(std::uint8_t control);  // 27 bytes
// 14 bytes; the speed's low 16 bits go in only for zoom in and zoom out.
std::vector<std::uint8_t> buildVisPacket(std::uint8_t control, std::int32_t speed);

// speed × 3000, at most 30000.
std::int32_t toJoystickVal(std::int32_t speed);

}  // namespace rs
