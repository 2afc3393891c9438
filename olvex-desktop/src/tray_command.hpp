#pragma once
// Commands from the tray to the supervisor. The numbers are the values the tray sends.

namespace olvex {

enum class TrayCommand {
  OpenClient = 0,  // start the messenger client
  Restart = 1,     // restart the connection
  Exit = 2,        // shut the program down
};

}  // namespace olvex
