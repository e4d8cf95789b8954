// Values the admin's pages share, fixed when the program is built.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace taluvex::admin {

// The units whose state the System page shows and the only ones it restarts, in this order.
inline constexpr std::array<const char*, 5> TALUVEX_SERVICES = {
    "taluvex-coin", "taluvex-portal", "taluvex-session", "taluvex-api", "taluvex-admin"};

// The lines of the board's 40-pin header on /dev/gpiochip0 with their labels: the pin test
// offers them, the pin looper drives them and the pulse finder watches them, in this order.
struct HeaderLine {
  unsigned line;
  std::string_view label;
};
inline constexpr std::array<HeaderLine, 15> GPIO_PA_HEADER_OPTIONS = {{
    {0, "PA0  (header pin 13, UART2_TX)"},
    {1, "PA1  (header pin 11, UART2_RX)"},
    {2, "PA2  (header pin 22, UART2_RTS)"},
    {3, "PA3  (header pin 15, UART2_CTS)"},
    {6, "PA6  (header pin 7,  PWM1)"},
    {7, "PA7  (header pin 12)"},
    {8, "PA8  (header pin 31)"},
    {9, "PA9  (header pin 33)"},
    {10, "PA10 (header pin 35)"},
    {11, "PA11 (header pin 5,  I2C0_SCL)"},
    {12, "PA12 (header pin 3,  I2C0_SDA)"},
    {18, "PA18 (header pin 28, I2C1_SCL)"},
    {19, "PA19 (header pin 27, I2C1_SDA)"},
    {20, "PA20 (header pin 37)"},
    {21, "PA21 (header pin 26)"},
}};

// The largest portal banner the customization page accepts.
inline constexpr std::int64_t MAX_BANNER_BYTES = 1048576;

}  // namespace taluvex::admin
