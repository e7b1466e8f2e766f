// Stroke tracking and named triggers (placeholder).
#include "Assets/script/Debuger.h"

namespace Base {

void Debuger::Update() {}

}  // namespace Base
