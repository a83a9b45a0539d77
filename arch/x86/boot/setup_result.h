// What a routine of the setup that can fail answers. One kind of failure is enough: every caller that checks
// either prints its own message or tries another way, so no routine needs to say why it failed.
#pragma once

enum class setup_result : int { ok = 0, failed = -1 };
