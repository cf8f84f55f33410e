// Pimsy, the sample pet: an orange-and-white kitten drawn from simple shapes, in three bodies (sitting
// facing us, running in profile towards the right, curled up asleep) and two outfits (her own fur and
// the Moon Pajamas). Everything is drawn in the coordinates of one 192 × 208 cell whose ground line is
// y = 198; the caller places the cell on its sheet.
#pragma once

#include "raster.h"

namespace pimsy {

enum class Outfit { fur, pajamas };

enum class Eyes { open, blink, happy, sad, wide };
enum class Mouth { smile, open, frown, flat, tongue };
enum class Prop { none, notebook, magnifier };

// One front leg. At rest the paw stands on the ground below its shoulder; otherwise it is at `paw`
// (cell coordinates, before the figure's own offset), drawn in front of the head when `in_front`.
struct Arm {
  bool raised = false;
  Vec paw{0, 0};
  double turn = 0;  // the paw's own angle, radians
  bool in_front = false;
};

struct Pose {
  Vec offset{0, 0};     // the whole figure, e.g. up in a jump (the ground shadow stays)
  double stretch = 1;   // height scale about the feet: < 1 squashes, > 1 stretches
  double breathe = 0;   // 0..1: the chest swells a little
  Vec head{0, 0};       // the head's move from its rest place
  double tilt = 0;      // the head's roll, radians
  Eyes eyes = Eyes::open;
  Vec look{0, 0};       // where the eyes point, each component -1..1
  Mouth mouth = Mouth::smile;
  double ears = 0;      // 0 pricked up, 1 drooping
  double twitch = 0;    // one ear flicks back, radians
  Arm left, right;      // "left" is the leg on the viewer's left
  double tail = 0;      // -1..1 swing of the tail's tip
  double tail_low = 0;  // 0 held up, 1 lying on the floor
  double shadow = 1;    // size of the ground shadow
  bool blush = true;
  double tear = -1;     // 0..1 a tear running down; < 0 none
  int dots = 0;         // "..." of waiting, 0 to 3
  double gloom = 0;     // 0..1 a small grey cloud of disappointment
  double sparkle = -1;  // 0..1 a twinkle beside the head; < 0 none
  Prop prop = Prop::none;
  double written = 0;   // notebook: how much of the page is written, 0..1
  Vec pencil{0, 0};     // notebook: the pencil's point, held in the right paw
  Vec lens{0, 0};       // magnifier: the lens centre in cell coordinates
};

void draw_sitting(Canvas& canvas, const Pose& pose, Outfit outfit);

// A gallop towards the right; `phase` 0..1 runs through one stride.
void draw_running(Canvas& canvas, double phase, Outfit outfit);

// Curled up asleep, facing left; `phase` 0..1 is one breath and one round of floating "z"s.
void draw_sleeping(Canvas& canvas, double phase, Outfit outfit);

}  // namespace pimsy
