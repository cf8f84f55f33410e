/*
 * Paints an orange kitten sitting, running or sleeping, in fur or in pajamas, by stacking filled
 * and inked shapes on a canvas. Depth comes purely from drawing order: tails, far limbs and ears
 * go down before the body or head that hides their roots, and markings are intersected with the
 * shape they lie on. The sitting kitten is steered by a Pose, the other two by a looping phase, so
 * their motion comes from sines and wrapped fractions that meet at the ends of the loop. Canvas
 * placement and opacity are shared state, so code that changes them puts them back before it
 * finishes.
 */
#include "kitten.h"

#include <array>

namespace pimsy {
namespace {

// Floor height. y grows downwards, so smaller values are higher up. It is also the pivot for
// squashing and breathing, which keeps the feet planted while the rest moves.
constexpr double GROUND = 198;
constexpr double INK_W = 2.2;

const Colour INK = rgb(0x5a3826);
const Colour ORANGE = rgb(0xf5a24a);
const Colour ORANGE_LIGHT = rgb(0xffc27a);
const Colour ORANGE_DEEP = rgb(0xe0782c);
// The _FAR tints, with CREAM_SHADE, belong to the far side of the running kitten, where limbs
// would otherwise merge with the near ones.
const Colour ORANGE_FAR = rgb(0xdc8a3e);
const Colour CREAM = rgb(0xfff8ee);
const Colour CREAM_SHADE = rgb(0xeedfcc);
const Colour PINK = rgb(0xf28d9b);
const Colour EAR_PINK = rgb(0xf8b7b9);
const Colour BLUSH = rgb(0xff8c9e, 0.42f);
const Colour EYE = rgb(0x2b1a13);
const Colour EYE_LOW = rgb(0x6a3a20);
const Colour MOUTH = rgb(0x9c3a3a);
const Colour SHADOW = rgb(0x3a2a20, 0.16f);
const Colour NAVY = rgb(0x34448a);
const Colour NAVY_DEEP = rgb(0x27326c);
const Colour NAVY_FAR = rgb(0x2a3874);
const Colour MOON = rgb(0xffdf7e);
const Colour STAR = rgb(0xfff1c2);
const Colour CUFF = rgb(0xa9bdf2);
const Colour TEAR = rgb(0x8fd0ff);

Paint fur_paint(double y0, double y1) { return vertical(ORANGE_LIGHT, ORANGE, y0, y1); }

// Night-blue cloth with rows of small crescent moons and a few stars. `anchor` ties the pattern to
// the body so it moves with it.
Paint pajama_paint(Vec anchor, Colour base, Colour deep, double y0, double y1) {
  // Captures by value, because the returned paint is evaluated after this call has ended. y0 and
  // y1 must differ, since the gradient divides by their distance.
  return [=](Vec p) {
    Colour c = mix(base, deep, clamp01((p.y - y0) / (y1 - y0)));
    constexpr double TILE = 26;
    const Vec q = p - anchor;
    // floor rather than truncation keeps cells the same size left of and above the anchor, where
    // truncating would make the cells around zero twice as big.
    const double row = std::floor(q.y / TILE);
    // Odd rows slide by half a tile, like bricks. For q = (10, 30): row 1, shift 13, column
    // floor(23 / 26) = 0, so the cell centre is (0, 39).
    const double shift = std::fmod(std::abs(row), 2.0) * TILE * 0.5;
    const double col = std::floor((q.x + shift) / TILE);
    const Vec centre{col * TILE - shift + TILE * 0.5, row * TILE + TILE * 0.5};
    const Vec d = q - centre;
    // Crescent: a disc with a smaller disc taken out of its upper right.
    const double outer = length(d) - 5.2;
    // Both values are signed distances, negative inside their disc. Taking the maximum of one and
    // the negated other keeps points inside the big disc but outside the small one.
    const double inner = length(d - Vec{2.6, -1.8}) - 4.4;
    const double moon = std::max(outer, -inner);
    // Softens the edge over one unit: distance -0.5 gives full moon colour, 0 gives half and 0.5
    // gives none.
    c = mix(c, MOON, clamp01(0.5 - moon));
    // A four-pointed twinkle between the moons.
    const Vec s = d - Vec{TILE * 0.5, TILE * 0.5};
    // The minimum joins two thin diamonds, one lying and one standing. Along an axis the star
    // reaches 3.2 units, but on the diagonal just 3.2 / 4.2, about 0.76, which makes the points
    // sharp.
    const double star = std::min(std::abs(s.x) * 3.2 + std::abs(s.y), std::abs(s.y) * 3.2 + std::abs(s.x)) - 3.2;
    c = mix(c, STAR, clamp01(0.5 - star) * 0.9);
    return c;
  };
}

// The orange tabby tail with a white tip, along `pts` from its root.
void draw_tail(Canvas& cv, const std::vector<Vec>& pts, double r0, double r1) {
  // Needs at least two points, because the stripes below read pts[i + 1]. The shape is kept so
  // that the stripes and the tip can be clipped to it.
  const Shape tail = stroke(pts, r0, r1);
  cv.inked(tail, ORANGE, INK, INK_W);
  for (double at : {0.38, 0.6}) {
    // Truncates to a point on the path: with 29 points, 0.38 * 28 = 10.64 picks index 10. Both
    // fractions are below 1, so the next index still exists.
    const std::size_t i = std::size_t(at * (pts.size() - 1));
    const Vec dir = pts[i + 1] - pts[i];
    // Unit normal to the path, so the stripe crosses the tail squarely. The floor on the length
    // avoids dividing by zero when two neighbouring points coincide.
    const Vec n = Vec{-dir.y, dir.x} / std::max(length(dir), 1e-9);
    cv.fill(intersect(tail, capsule(pts[i] - n * 14, pts[i] + n * 14, 2.4)), ORANGE_DEEP);
  }
  // The circle is wider than the tail's end, so the intersection colours the whole tip and a
  // stretch behind it without spilling past the outline.
  cv.fill(intersect(tail, circle(pts.back(), r1 + 9)), CREAM);
}

// ---- the sitting kitten ----

struct Head {
  Vec c;
  double tilt;
  // Turns an offset from the head's centre, given as if the head were upright, into a position on
  // the tilted head. Placing features through this makes them move and tilt together.
  Vec at(double x, double y) const { return rotate(c + Vec{x, y}, c, tilt); }
};

// A broad skull with two cheeks blended in. The caller inks this shape and then hands the same one
// to draw_face as the clip for the markings, so the two must stay identical.
Shape head_shape(const Head& h) {
  Shape s = ellipse(h.c, 50, 41, h.tilt);
  s = blend(std::move(s), ellipse(h.at(-29, 15), 26, 20, h.tilt), 10);
  s = blend(std::move(s), ellipse(h.at(29, 15), 26, 20, h.tilt), 10);
  return s;
}

// Must be drawn before the head, which covers the ear's base. The tip takes the whole turn, the
// inner corner 30 percent and the outer corner none, so the ear bends rather than spins. With
// droop 0.5 and no twitch, the turn is 0.45 on one side and -0.45 on the other, and the inner
// corner gets 0.135 of that sign.
void draw_ear(Canvas& cv, const Head& h, bool left, double droop, double twitch) {
  const double side = left ? -1 : 1;
  Vec inner = h.at(side * 13, -33), tip = h.at(side * 41, -62), outer = h.at(side * 47, -15);
  const Vec base = lerp(inner, outer, 0.5);
  const double turn = side * (droop * 0.9 + twitch);
  tip = rotate(tip, base, turn);
  inner = rotate(inner, base, turn * 0.3);
  const Vec mid = (inner + tip + outer) / 3.0;
  cv.inked(triangle(inner, tip, outer, 5), ORANGE, INK, INK_W);
  // Pulling the corners towards the centroid leaves an orange border round the pink. The centroid
  // is taken after the turning, so the lining follows a drooping ear.
  cv.fill(triangle(lerp(inner, mid, 0.35), lerp(tip, mid, 0.4), lerp(outer, mid, 0.35), 3), EAR_PINK);
}

void draw_eye(Canvas& cv, const Pose& pose, const Head& h, bool left) {
  const double side = left ? -1 : 1;
  // Limits the gaze so that the eye shifts by at most 1.25 * 3.5 = 4.375 sideways and 3.75 up or
  // down. draw_sitting repeats this formula for the magnifier, so change both together.
  const Vec look{std::clamp(pose.look.x, -1.25, 1.25), std::clamp(pose.look.y, -1.25, 1.25)};
  const Vec c = h.at(side * 21 + look.x * 3.5, 3 + look.y * 3);
  switch (pose.eyes) {
    case Eyes::blink: {
      // Closed eyes are placed without the gaze shift. Here the middle control point lies below
      // the ends, so the lid sags; the happy eye puts it above them and arches.
      cv.fill(stroke(bezier(h.at(side * 21 - 9, 4), h.at(side * 21, 10), h.at(side * 21 + 9, 4)), 1.6), EYE);
      return;
    }
    case Eyes::happy: {
      cv.fill(stroke(bezier(h.at(side * 21 - 9, 7), h.at(side * 21, -5), h.at(side * 21 + 9, 7)), 1.9), EYE);
      return;
    }
    case Eyes::open:
    case Eyes::wide:
    case Eyes::sad: {
      const double big = pose.eyes == Eyes::wide ? 1.15 : 1.0;
      Shape eye = ellipse(c, 8.8 * big, 10.8 * big, h.tilt);
      if (pose.eyes == Eyes::sad) {
        // The upper lid slopes down towards the outer corner.
        const Vec a = h.at(side * 21 - side * 14, -7), b = h.at(side * 21 + side * 14, 3);
        // Two triangles sharing the lid line a-b cut off what lies above it. They cross at y 18
        // below the eye, and at full downward gaze the eye reaches 3 + 3.75 + 10.8 = 17.55, so
        // with an upright head the bottom stays whole. A bigger eye or wider gaze would need more
        // than 40 here.
        eye = intersect(std::move(eye), triangle(a, b, b + Vec{0, 40}, 0));
        eye = unite(std::move(eye), intersect(ellipse(c, 8.8, 10.8, h.tilt), triangle(a, b, a + Vec{0, 40})));
      }
      cv.fill(eye, vertical(EYE, EYE_LOW, c.y - 4, c.y + 11));
      // The highlights are offset in canvas directions instead of through h.at, so the light seems
      // to come from the same side however the head is tilted.
      cv.fill(circle(c + Vec{3.2, -3.6}, 3.3 * big), rgb(0xffffff));
      cv.fill(circle(c + Vec{-3.0, 4.2}, 1.5 * big), rgb(0xffffff, 0.9f));
      if (pose.eyes == Eyes::sad) {
        cv.fill(stroke({h.at(side * 21 - side * 11, -13), h.at(side * 21 + side * 10, -8)}, 1.3), EYE);
      }
      return;
    }
  }
}

// Expects the head to be inked already and `head` to be that same shape. White goes first, then
// stripes and blush, then eyes, nose and mouth, each covering what came before. The whiskers are
// left unclipped because they reach beyond the cheeks.
void draw_face(Canvas& cv, const Pose& pose, const Head& h, const Shape& head) {
  // White blaze, muzzle and chin.
  Shape white = unite(ellipse(h.at(-9.5, 19), 14.5, 11.5, h.tilt), ellipse(h.at(9.5, 19), 14.5, 11.5, h.tilt));
  white = unite(std::move(white), ellipse(h.at(0, 27), 13, 9, h.tilt));
  white = blend(std::move(white), polygon({h.at(-6, 10), h.at(6, 10), h.at(1.5, -28), h.at(-1.5, -28)}, 2.5), 6);
  cv.fill(intersect(head, white), CREAM);
  // Tabby marks on the brow and the cheeks.
  for (double x : {-19.0, -9.0, 9.0, 19.0}) {
    // The outer brow marks are longer, and all four lean inwards going down: x = 19 runs from
    // (19.95, -46) to (16.15, -30). They start above the skull's top, so the clip gives them a
    // clean end at the outline.
    const double len = std::abs(x) > 12 ? 16 : 12;
    cv.fill(intersect(head, capsule(h.at(x * 1.05, -46), h.at(x * 0.85, -46 + len), 3.2, 1.2)), ORANGE_DEEP);
  }
  for (double side : {-1.0, 1.0}) {
    cv.fill(intersect(head, capsule(h.at(side * 58, 3), h.at(side * 43, 6), 3.0, 1.0)), ORANGE_DEEP);
    cv.fill(intersect(head, capsule(h.at(side * 58, 13), h.at(side * 45, 14), 2.6, 0.9)), ORANGE_DEEP);
  }
  if (pose.blush) {
    cv.fill(ellipse(h.at(-34, 17), 8, 4.6, h.tilt), BLUSH);
    cv.fill(ellipse(h.at(34, 17), 8, 4.6, h.tilt), BLUSH);
  }
  draw_eye(cv, pose, h, true);
  draw_eye(cv, pose, h, false);
  // Nose and mouth.
  cv.inked(triangle(h.at(-4.5, 11.5), h.at(4.5, 11.5), h.at(0, 15.5), 1.8), PINK, INK, 1.0);
  const Colour line = INK;
  switch (pose.mouth) {
    case Mouth::smile:
      cv.fill(stroke(bezier(h.at(0, 17), h.at(-1, 22), h.at(-7, 21.5)), 0.95), line);
      cv.fill(stroke(bezier(h.at(0, 17), h.at(1, 22), h.at(7, 21.5)), 0.95), line);
      break;
    case Mouth::open:
      cv.inked(ellipse(h.at(0, 23), 5.5, 5, h.tilt), MOUTH, INK, 1.1);
      // The tongue ellipse reaches down to 30 while the mouth ends at 28, so it is clipped to the
      // mouth.
      cv.fill(intersect(ellipse(h.at(0, 23), 5.5, 5, h.tilt), ellipse(h.at(0, 27), 4, 3, h.tilt)), PINK);
      cv.fill(stroke({h.at(0, 15.5), h.at(0, 18)}, 0.9), line);
      break;
    case Mouth::frown:
      cv.fill(stroke({h.at(0, 15.5), h.at(0, 19)}, 0.9), line);
      cv.fill(stroke(bezier(h.at(-6, 24), h.at(0, 18), h.at(6, 24)), 0.95), line);
      break;
    case Mouth::tongue:
      // The tongue comes before the two lip curves, so the lips run over its top edge.
      cv.inked(ellipse(h.at(1.2, 23), 2.8, 3.4, h.tilt), PINK, INK, 1.0);
      cv.fill(stroke(bezier(h.at(0, 17), h.at(-1, 22), h.at(-7, 21.5)), 0.95), line);
      cv.fill(stroke(bezier(h.at(0, 17), h.at(1, 22), h.at(7, 21.5)), 0.95), line);
      break;
    case Mouth::flat:
      cv.fill(stroke({h.at(0, 15.5), h.at(0, 19)}, 0.9), line);
      cv.fill(stroke({h.at(-4, 21), h.at(4, 21)}, 0.95), line);
      break;
  }
  // Whiskers.
  const Colour whisker = with_alpha(INK, 0.6);
  for (double side : {-1.0, 1.0}) {
    cv.fill(stroke({h.at(side * 40, 14), h.at(side * 63, 8)}, 0.7), whisker);
    cv.fill(stroke({h.at(side * 40, 19), h.at(side * 62, 22)}, 0.7), whisker);
  }
}

// Without `raised`, both arm.paw and arm.turn are ignored and the paw stands at `rest`.
void draw_arm(Canvas& cv, Vec shoulder, const Arm& arm, Vec rest, Outfit outfit) {
  const Vec paw = arm.raised ? arm.paw : rest;
  // A leg lifted above the chest swings from higher up, so it keeps its length.
  const double lifted = clamp01((shoulder.y - paw.y) / 40.0);
  shoulder = shoulder + Vec{(shoulder.x < 96 ? -3.0 : 3.0) * lifted, -14 * lifted};
  const double turn = arm.raised ? arm.turn : 0;
  const Shape leg = capsule(shoulder, paw, 10.5, 9.5);
  const Shape foot = ellipse(paw + Vec{0, arm.raised ? 0.0 : -1.0}, 11.5, 8.5, turn);
  if (outfit == Outfit::fur) {
    // In fur, leg and foot are united so that no ink line runs between them. In pajamas the foot
    // is inked separately first and the sleeve is laid over it.
    cv.inked(unite(leg, foot), CREAM, INK, INK_W);
  } else {
    cv.inked(foot, CREAM, INK, INK_W);
    const Vec cuff = lerp(shoulder, paw, 0.74);
    const Shape sleeve = capsule(shoulder, cuff, 11.5, 11);
    // Uses the same anchor as the body cloth in draw_sitting, so the moons on sleeve and chest sit
    // on one grid.
    cv.inked(sleeve, pajama_paint(Vec{0, 0}, NAVY, NAVY_DEEP, 110, 200), INK, INK_W);
    const Vec along = (paw - shoulder) / std::max(length(paw - shoulder), 1e-9);
    cv.fill(intersect(sleeve, band(cuff, along, 4, 30)), CUFF);
  }
  // Two toe lines.
  for (double side : {-1.0, 1.0}) {
    const Vec a = rotate(paw + Vec{side * 3.5, 1.5}, paw, turn), b = rotate(paw + Vec{side * 3.5, 6.5}, paw, turn);
    cv.fill(stroke({a, b}, 0.8), with_alpha(INK, 0.7));
  }
}

// An open notebook on the floor in front of the kitten, `written` (0..1) of its right page already
// covered in scribbles.
void draw_notebook(Canvas& cv, double written) {
  const Colour page = rgb(0xfffdf6), edge = rgb(0x6f8fd6);
  cv.inked(polygon({{40, 183}, {152, 183}, {157, 200}, {35, 200}}, 2), edge, INK, INK_W);
  cv.inked(polygon({{47, 178}, {96, 182}, {96, 197.5}, {41, 196.5}}, 1.5), vertical(page, rgb(0xeee6d6), 179, 200), INK, 1.6);
  cv.inked(polygon({{96, 182}, {145, 178}, {151, 196.5}, {96, 197.5}}, 1.5), vertical(page, rgb(0xeee6d6), 179, 200), INK, 1.6);
  // Ruled lines on the left page, scribbles growing on the right one.
  for (int i = 0; i < 3; ++i) {
    const double y = 187 + i * 4;
    cv.fill(stroke({{50 - i * 1.5, y}, {91, y + 0.6}}, 0.55), rgb(0x9db3e0));
  }
  // Spreads progress over three lines. At written = 0.5 this is 1.5: the first line is complete,
  // the second ends at 101 + 20 + 1.5 = 122.5 and the third is not begun. At 0 nothing is drawn,
  // and values above 1 add nothing.
  const double lines = written * 3;
  for (int i = 0; i < 3 && lines > i; ++i) {
    const double part = std::min(1.0, lines - i);
    const double y = 187.5 + i * 4, x0 = 101, x1 = 101 + 40 * part + i * 1.5;
    std::vector<Vec> pts;
    for (double x = x0; x <= x1; x += 1.5) pts.push_back({x, y + 1.0 * std::sin((x - x0) * 0.9 + i)});
    // A line that has barely begun may hold a single point, which is not yet enough for a stroke.
    if (pts.size() >= 2) cv.fill(stroke(pts, 0.65), rgb(0x4a3a5a));
  }
}

// A pencil held in the paw at `paw`, its point on the page at `point`.
void draw_pencil(Canvas& cv, Vec point, Vec paw) {
  // The paw sets the direction alone; the pencil is 40 long however far away the paw is. Point and
  // paw must not coincide, as the distance between them is the divisor.
  const Vec dir = (paw - point) / length(paw - point);
  const Vec wood = point + dir * 5, top = point + dir * 40;
  cv.inked(capsule(wood, top, 2.8), rgb(0xffcf4a), INK, 1.4);
  cv.fill(capsule(top - dir * 3, top, 2.8), rgb(0xf3929d));
  cv.inked(triangle(wood + Vec{-dir.y, dir.x} * 2.8, wood - Vec{-dir.y, dir.x} * 2.8, point, 0.4), rgb(0xf2d6aa), INK, 1.0);
  cv.fill(circle(point + dir * 1.2, 1.1), INK);
}

// A magnifying glass held up at `lens`; an eye behind it (`eyes`, their centres) looks bigger.
void draw_magnifier(Canvas& cv, Vec lens, Vec paw, const std::array<Vec, 2>& eyes) {
  const Shape handle = capsule(paw, lens + (paw - lens) * 0.32, 3.6);
  cv.inked(handle, rgb(0xb5653a), INK, INK_W);
  // The glass radius of 13.5 is slightly larger than the ring's hole of 13, so no gap shows
  // between them once the ring is inked on top.
  const Shape ring = subtract(circle(lens, 17), circle(lens, 13));
  const Shape glass = circle(lens, 13.5);
  for (Vec e : eyes) {
    // Eyes too far from the lens centre are left out; nearer ones are clipped to the glass.
    if (length(e - lens) > 16) continue;
    constexpr double ZOOM = 1.55;
    // Magnifies about the lens centre, position as well as size: an eye 10 units off centre
    // appears 15.5 off. The radii and highlight offsets are those of draw_eye times ZOOM and have
    // to follow it if that eye changes.
    const Vec c = lens + (e - lens) * ZOOM;
    cv.fill(intersect(glass, ellipse(c, 8.8 * ZOOM, 10.8 * ZOOM)), vertical(EYE, EYE_LOW, c.y - 6, c.y + 16));
    cv.fill(intersect(glass, circle(c + Vec{3.2, -3.6} * ZOOM, 3.3 * ZOOM)), rgb(0xffffff));
    cv.fill(intersect(glass, circle(c + Vec{-3.0, 4.2} * ZOOM, 1.5 * ZOOM)), rgb(0xffffff, 0.9f));
  }
  cv.fill(glass, rgb(0xd9f3ff, 0.35f));
  cv.fill(intersect(circle(lens, 13.5), ellipse(lens + Vec{-4, -5}, 5, 3, -0.7)), rgb(0xffffff, 0.75f));
  cv.inked(ring, vertical(rgb(0xffd36a), rgb(0xe3a43b), lens.y - 17, lens.y + 17), INK, 1.8);
}

void draw_z(Canvas& cv, Vec c, double size, double alpha) {
  if (alpha <= 0.01) return;
  // Opacity applies to the canvas as a whole, so it must return to 1 below or later drawing would
  // fade too.
  cv.set_opacity(alpha);
  const double w = size / 2;
  const Shape z = stroke({c + Vec{-w, -w}, c + Vec{w, -w}, c + Vec{-w, w}, c + Vec{w, w}}, 1.3 + size * 0.07);
  cv.inked(z, rgb(0xeef3ff), rgb(0x3a4680), 1.6);
  cv.set_opacity(1);
}

}  // namespace

void draw_sitting(Canvas& cv, const Pose& pose, Outfit outfit) {
  const bool pj = outfit == Outfit::pajamas;
  // The shadow stays on the ground and shrinks while the kitten is in the air.
  cv.place({});
  // Only upward offsets count as lift. At offset.y = -20 the shadow keeps 1 - 20/70, about 71
  // percent of its size; the cap at 40 stops it shrinking below about 43 percent.
  const double lift = std::max(0.0, -pose.offset.y);
  const double shade = pose.shadow * (1 - std::min(lift, 40.0) / 70.0);
  cv.fill(ellipse({96 + pose.offset.x, GROUND - 1}, 58 * shade, 7.5 * shade), SHADOW);

  // Squashing widens and stretching narrows, so the kitten seems to keep its bulk: stretch 0.9
  // gives a width of 1.07. This placement holds for everything up to the reset at the end.
  const double sy = pose.stretch, sx = 1 + (1 - pose.stretch) * 0.7;
  cv.place({pose.offset, {96, GROUND}, sx, sy});

  // Tail, behind everything.
  {
    const Vec root{126, 186};
    // The absolute value lowers the tip on either side of the swing, giving an arc: tail = 1 puts
    // it at (170, 127), tail = -1 at (154, 127).
    Vec c1{170, 196}, c2{182, 152}, tip{162 + pose.tail * 8, 124 + std::abs(pose.tail) * 3};
    c2 = c2 + Vec{pose.tail * 10, 0};
    // Fades towards a tail lying on the floor. The targets do not depend on pose.tail, so at
    // tail_low = 1 the wagging has vanished.
    c1 = lerp(c1, Vec{150, 198}, pose.tail_low);
    c2 = lerp(c2, Vec{170, 198}, pose.tail_low);
    tip = lerp(tip, Vec{174, 190}, pose.tail_low);
    draw_tail(cv, bezier(root, c1, c2, tip, 28), 8.5, 6.5);
  }

  // Body: haunches, back feet and the round chest.
  const double swell = pose.breathe * 2.0;
  // The centre rises by as much as the vertical radius grows, so the bottom of the chest stays at
  // 158 + 38 = 196 while it breathes.
  const Vec bc{96, 158 - swell * 0.5};
  Shape body = ellipse(bc, 39 + swell * 0.6, 38 + swell * 0.5);
  body = blend(std::move(body), ellipse({67, 180}, 21, 18), 8);
  body = blend(std::move(body), ellipse({125, 180}, 21, 18), 8);
  const Shape feet = unite(ellipse({57, 193}, 12, 6.5), ellipse({135, 193}, 12, 6.5));
  cv.inked(feet, CREAM, INK, INK_W);
  if (pj) {
    cv.inked(body, pajama_paint(Vec{0, 0}, NAVY, NAVY_DEEP, 120, 198), INK, INK_W);
    cv.fill(rim(body, Vec{-5, -6}), rgb(0x1c2556, 0.35f));
  } else {
    cv.inked(body, fur_paint(120, 198), INK, INK_W);
    cv.fill(intersect(body, ellipse({96, 162}, 24, 32)), CREAM);
    cv.fill(rim(body, Vec{-5, -6}), rgb(0xc8611f, 0.28f));
    // Flank stripes.
    for (double side : {-1.0, 1.0}) {
      cv.fill(intersect(body, capsule({96 + side * 44, 160}, {96 + side * 32, 164}, 3, 1)), ORANGE_DEEP);
      cv.fill(intersect(body, capsule({96 + side * 46, 172}, {96 + side * 34, 174}, 3, 1)), ORANGE_DEEP);
    }
  }

  const Vec lshoulder{79, 146}, rshoulder{113, 146};
  const Vec lrest{80, 189}, rrest{112, 189};
  // Arms not marked in_front go under the chin. The others are drawn after the head and props, so
  // a paw can cover the face or hold an object.
  if (!pose.left.in_front) draw_arm(cv, lshoulder, pose.left, lrest, outfit);
  if (!pose.right.in_front) draw_arm(cv, rshoulder, pose.right, rrest, outfit);
  if (pj) {
    // Two buttons down the front, between the legs.
    cv.inked(circle({96, 160}, 3), MOON, INK, 1.2);
    cv.inked(circle({96, 174}, 3), MOON, INK, 1.2);
  }

  // Head.
  const Head h{Vec{96, 90} + pose.head, pose.tilt};
  // Twitch goes to the left ear alone; droop is shared by both.
  draw_ear(cv, h, true, pose.ears, pose.twitch);
  draw_ear(cv, h, false, pose.ears, 0);
  const Shape head = head_shape(h);
  if (pj) {
    // A round collar peeking out under the chin.
    const Shape collar = unite(ellipse(h.at(-14, 38), 16, 8, h.tilt - 0.3), ellipse(h.at(14, 38), 16, 8, h.tilt + 0.3));
    cv.inked(collar, CUFF, INK, INK_W);
  }
  // The gradient is tied to the head's centre, so the fur shading travels with a nodding head.
  cv.inked(head, fur_paint(h.c.y - 45, h.c.y + 30), INK, INK_W);
  cv.fill(rim(head, Vec{-4, -5}), rgb(0xc8611f, 0.22f));
  draw_face(cv, pose, h, head);

  // Props attach to pose.right.paw, whereas draw_arm uses the resting spot unless the arm is
  // raised. A pose with a prop therefore needs right.raised, or the object floats away from the
  // paw.
  if (pose.prop == Prop::notebook) {
    draw_notebook(cv, pose.written);
    draw_pencil(cv, pose.pencil, pose.right.paw);
  }
  if (pose.prop == Prop::magnifier) {
    const Vec look{std::clamp(pose.look.x, -1.25, 1.25), std::clamp(pose.look.y, -1.25, 1.25)};
    draw_magnifier(cv, pose.lens, pose.right.paw,
                   {h.at(-21 + look.x * 3.5, 3 + look.y * 3), h.at(21 + look.x * 3.5, 3 + look.y * 3)});
  }
  if (pose.left.in_front) draw_arm(cv, lshoulder, pose.left, lrest, outfit);
  if (pose.right.in_front) draw_arm(cv, rshoulder, pose.right, rrest, outfit);

  // Marks around the head.
  if (pose.tear >= 0) {
    const Vec start = h.at(-27, 14);
    // A negative tear means none. From 0 to 1 it falls 20 units straight down, even when the head
    // is tilted.
    const Vec at = start + Vec{-1.5, pose.tear * 20};
    // Opaque until 0.85, then fading to nothing at 1; at 0.925 half is left.
    const double a = pose.tear < 0.85 ? 1.0 : (1 - pose.tear) / 0.15;
    cv.set_opacity(a);
    cv.inked(unite(circle(at, 3.6), triangle(at + Vec{-3.2, -1.6}, at + Vec{3.2, -1.6}, at + Vec{0, -8.5})), TEAR, rgb(0x3f7fb5), 1.1);
    cv.fill(circle(at + Vec{-1.1, -0.6}, 1.1), rgb(0xffffff, 0.9f));
    cv.set_opacity(1);
  }
  for (int i = 0; i < pose.dots; ++i) {
    cv.inked(circle(h.at(57 + i * 12, -50 - i * 4), 3.8 + i * 0.7), rgb(0xffffff), INK, 1.8);
  }
  if (pose.gloom > 0) {
    // Gloom serves directly as the opacity of cloud and rain together.
    cv.set_opacity(pose.gloom);
    const Vec g = h.at(40, -58);
    Shape cloud = unite(circle(g, 9), circle(g + Vec{11, 2}, 7.5));
    cloud = unite(std::move(cloud), circle(g + Vec{-10, 3}, 7));
    cloud = unite(std::move(cloud), ellipse(g + Vec{1, 6}, 18, 6));
    cv.inked(cloud, rgb(0xc9ced8), rgb(0x5d6474), 1.6);
    for (double x : {-7.0, 1.0, 9.0}) cv.fill(stroke({g + Vec{x, 15}, g + Vec{x - 2, 21}}, 1.0), rgb(0x7fb6e6));
    cv.set_opacity(1);
  }
  if (pose.sparkle >= 0) {
    const double s = std::sin(pose.sparkle * PI);
    const Vec c = h.at(-60, -24);
    // The star swells from radius 3 to 9 at sparkle = 0.5 and shrinks back. The inner corners sit
    // at a quarter of the radius, which gives narrow points.
    const double r = 3 + 6 * s;
    Shape star = polygon({c + Vec{0, -r}, c + Vec{r * 0.25, -r * 0.25}, c + Vec{r, 0}, c + Vec{r * 0.25, r * 0.25},
                          c + Vec{0, r}, c + Vec{-r * 0.25, r * 0.25}, c + Vec{-r, 0}, c + Vec{-r * 0.25, -r * 0.25}},
                         0.6);
    cv.inked(star, rgb(0xffe27a), INK, 1.3);
  }
  cv.place({});
}

void draw_running(Canvas& cv, double phase, Outfit outfit) {
  const bool pj = outfit == Outfit::pajamas;
  const double w = 2 * PI * phase;
  constexpr double STRIDE = 0.9;  // how far the legs swing either way, radians
  // The squared sine lifts the body twice per cycle, by up to 7 units at phase 0.25 and 0.75, and
  // never pushes it below its base height.
  const double bob = -7 * std::pow(std::sin(w), 2);
  const double pitch = 0.07 * std::sin(w);

  cv.place({});
  cv.fill(ellipse({88, GROUND - 1}, 62, 7), SHADOW);
  // Little dust puffs kicked up behind.
  for (int k = 0; k < 3; ++k) {
    // Puffs are a third of a life apart and live through two lives per cycle, so phase 1 matches
    // phase 0. Phase must not be negative, since fmod would keep the sign.
    const double s = std::fmod(phase * 2 + k / 3.0, 1.0);
    const Vec c{30 - s * 20 + k * 4, GROUND - 4 - s * 10};
    cv.set_opacity((1 - s) * 0.8);
    cv.fill(circle(c, 3 + s * 4), rgb(0xe6dccf));
    cv.set_opacity(1);
  }

  const Vec b{82, 150 + bob};
  const Paint body_paint = pj ? pajama_paint(Vec{0, 0}, NAVY, NAVY_DEEP, 124, 180) : fur_paint(120, 176);
  // The far cloth is anchored half a tile across, so its moons do not line up with those on the
  // near legs.
  const Paint far_paint = pj ? pajama_paint(Vec{13, 0}, NAVY_FAR, NAVY_DEEP, 124, 190) : solid(ORANGE_FAR);

  // Turning the joints about the body's centre by the same pitch keeps the legs attached as the
  // body rocks.
  const Vec hip = rotate(b + Vec{-28, 4}, b, pitch), shoulder = rotate(b + Vec{30, 6}, b, pitch);
  auto leg = [&](Vec joint, double angle, double lift, bool near) {
    const double len = 38;
    const Vec knee = joint + Vec{std::sin(angle) * len * 0.55, std::cos(angle) * len * 0.55};
    // The shin ends up at angle * 0.5 - lift from vertical. A leg at 0.9 with no lift has its shin
    // at 0.45; a vertical leg lifted by 0.3 has it at -0.3, folding the foot back behind the knee.
    const double bend = angle * 0.5 + lift;
    const Vec foot = knee + Vec{std::sin(angle - bend) * len * 0.5, std::cos(angle - bend) * len * 0.5};
    const Shape limb = stroke({joint, knee, foot}, 10, 8);
    const Shape paw = ellipse(foot + Vec{3, 0}, 10, 6.5, -angle * 0.3);
    if (pj) {
      cv.inked(paw, near ? CREAM : CREAM_SHADE, INK, INK_W);
      const Vec end = lerp(knee, foot, 0.55);
      const Shape trouser = stroke({joint, knee, end}, 11, 9.5);
      cv.inked(trouser, near ? body_paint : far_paint, INK, INK_W);
      const Vec down = (foot - knee) / std::max(length(foot - knee), 1e-9);
      cv.fill(intersect(trouser, band(end, down, 2, 20)), near ? CUFF : rgb(0x8ea0d6));
    } else {
      cv.inked(unite(limb, paw), near ? CREAM : CREAM_SHADE, INK, INK_W);
      // The knee is 38 * 0.55 = 20.9 from the joint, so a circle of 20 leaves the leg cream from
      // about the knee down.
      cv.fill(intersect(limb, circle(joint, 20)), near ? ORANGE : ORANGE_FAR);
    }
  };
  // Front and back are half a cycle apart. The lift passed along with each angle follows the
  // cosine, so a leg folds while swinging forwards and stays unlifted while pushing back.
  const double front = STRIDE * std::sin(w), back = STRIDE * std::sin(w + PI);
  // Far legs first, a step out of time with the near ones.
  leg(shoulder + Vec{8, -2}, STRIDE * std::sin(w - 0.9), 0.3 * std::max(0.0, std::cos(w - 0.9)), false);
  leg(hip + Vec{8, -2}, STRIDE * std::sin(w + PI - 0.9), 0.4 * std::max(0.0, std::cos(w + PI - 0.9)), false);

  // Tail streaming back and up.
  {
    const Vec root = rotate(b + Vec{-40, -6}, b, pitch);
    const double wave = 6 * std::sin(w + 1.2);
    // The wave moves just the last two control points, so the root stays fixed to the body.
    draw_tail(cv, bezier(root, root + Vec{-22, -2}, root + Vec{-34, -26 + wave}, root + Vec{-26, -48 + wave}, 28), 8, 6.5);
  }

  Shape body = ellipse(b, 45, 25, pitch);
  body = blend(std::move(body), ellipse(rotate(b + Vec{28, -4}, b, pitch), 26, 25), 10);
  body = blend(std::move(body), ellipse(rotate(b + Vec{-30, 2}, b, pitch), 22, 22), 8);
  cv.inked(body, body_paint, INK, INK_W);
  if (!pj) {
    cv.fill(intersect(body, ellipse(rotate(b + Vec{6, 22}, b, pitch), 42, 12, pitch)), CREAM);
    cv.fill(intersect(body, ellipse(rotate(b + Vec{40, 10}, b, pitch), 16, 20, pitch)), CREAM);
    for (double x : {-22.0, -8.0, 6.0}) {
      cv.fill(intersect(body, capsule(rotate(b + Vec{x, -28}, b, pitch), rotate(b + Vec{x - 3, -12}, b, pitch), 3.4, 1.2)), ORANGE_DEEP);
    }
  }
  cv.fill(rim(body, Vec{-3, -6}), pj ? rgb(0x1c2556, 0.35f) : rgb(0xc8611f, 0.28f));

  leg(hip, back, 0.4 * std::max(0.0, std::cos(w + PI)), true);
  leg(shoulder, front, 0.3 * std::max(0.0, std::cos(w)), true);

  // Head, leaning into the run.
  const Vec hc = b + Vec{50, -36 - bob * 0.4};
  const double tilt = 0.05 * std::sin(w + 0.6);
  auto at = [&](double x, double y) { return rotate(hc + Vec{x, y}, hc, tilt); };
  // Far ear, then near ear, both swept back a little.
  cv.inked(triangle(at(2, -22), at(18, -50), at(26, -14), 4.5), ORANGE_FAR, INK, INK_W);
  cv.inked(triangle(at(-24, -14), at(-16, -52), at(6, -26), 4.5), ORANGE, INK, INK_W);
  cv.fill(triangle(at(-17, -20), at(-14, -43), at(-1, -26), 2.5), EAR_PINK);
  if (pj) {
    cv.inked(ellipse(at(-14, 30), 16, 8, tilt - 0.5), CUFF, INK, INK_W);
  }
  Shape head = ellipse(hc, 36, 31, tilt);
  head = blend(std::move(head), ellipse(at(24, 10), 17, 13, tilt), 8);
  head = blend(std::move(head), ellipse(at(4, 14), 26, 18, tilt), 8);
  cv.inked(head, fur_paint(hc.y - 34, hc.y + 26), INK, INK_W);
  cv.fill(rim(head, Vec{-4, -5}), rgb(0xc8611f, 0.22f));
  Shape white = unite(ellipse(at(26, 13), 17, 11.5, tilt), ellipse(at(14, 22), 14, 8, tilt));
  white = blend(std::move(white), polygon({at(20, 6), at(30, 6), at(22, -26), at(19, -26)}, 2.5), 6);
  cv.fill(intersect(head, white), CREAM);
  for (double x : {-12.0, -2.0}) {
    cv.fill(intersect(head, capsule(at(x, -34), at(x + 2, -20), 3.2, 1.1)), ORANGE_DEEP);
  }
  cv.fill(intersect(head, capsule(at(-36, 2), at(-22, 5), 3, 1)), ORANGE_DEEP);
  cv.fill(intersect(head, capsule(at(-36, 12), at(-24, 13), 2.6, 0.9)), ORANGE_DEEP);
  // Eye, looking ahead.
  const Vec eye = at(14, 1);
  cv.fill(ellipse(eye, 7.5, 10, tilt), vertical(EYE, EYE_LOW, eye.y - 4, eye.y + 10));
  cv.fill(circle(eye + Vec{2.8, -3.4}, 2.9), rgb(0xffffff));
  cv.fill(circle(eye + Vec{-2.4, 4}, 1.3), rgb(0xffffff, 0.9f));
  cv.fill(ellipse(at(6, 17), 7, 4, tilt), BLUSH);
  cv.inked(triangle(at(36, 4), at(42, 7), at(38, 11), 1.5), PINK, INK, 1.0);
  cv.fill(stroke(bezier(at(39, 12), at(37, 18), at(31, 17)), 0.95), INK);
  const Colour whisker = with_alpha(INK, 0.6);
  cv.fill(stroke({at(30, 14), at(52, 9)}, 0.7), whisker);
  cv.fill(stroke({at(30, 18), at(51, 21)}, 0.7), whisker);
  cv.place({});
}

void draw_sleeping(Canvas& cv, double phase, Outfit outfit) {
  const bool pj = outfit == Outfit::pajamas;
  // Goes from 0 to 1 at phase 0.5 and back to 0, with no jump where the loop restarts.
  const double breath = 0.5 - 0.5 * std::cos(2 * PI * phase);

  cv.place({});
  cv.fill(ellipse({98, GROUND - 1}, 76, 8), SHADOW);

  // Breathing lifts the back; the feet stay on the ground.
  cv.place({{0, 0}, {96, GROUND}, 1 + breath * 0.012, 1 + breath * 0.05});
  const Vec b{116, 168};
  const Paint body_paint = pj ? pajama_paint(Vec{0, 0}, NAVY, NAVY_DEEP, 130, 198) : fur_paint(130, 196);

  Shape body = ellipse(b, 54, 29);
  body = blend(std::move(body), ellipse(b + Vec{26, -4}, 32, 28), 10);
  cv.inked(body, body_paint, INK, INK_W);
  if (!pj) {
    for (double x : {10.0, 26.0, 42.0}) {
      cv.fill(intersect(body, capsule(b + Vec{x, -36}, b + Vec{x + 4, -20}, 3.4, 1.2)), ORANGE_DEEP);
    }
  }
  cv.fill(rim(body, Vec{-4, -7}), pj ? rgb(0x1c2556, 0.35f) : rgb(0xc8611f, 0.28f));
  // A hind paw peeking out in front.
  cv.inked(ellipse(b + Vec{38, 22}, 12, 7, -0.1), CREAM, INK, INK_W);
  // Drawn over the hind paw but clipped to the body, so it reads as a trouser hem from which the
  // paw sticks out.
  if (pj) cv.fill(intersect(body, ellipse(b + Vec{30, 20}, 10, 6, -0.1)), CUFF);

  // The tail wraps round the front towards the nose.
  draw_tail(cv, bezier(b + Vec{54, 6}, b + Vec{52, 30}, b + Vec{-30, 32}, b + Vec{-60, 18}, 30), 8.5, 7);

  // Head laid down sideways on the front paws.
  const Vec hc = b + Vec{-44, -9};
  const double tilt = -0.26;
  auto at = [&](double x, double y) { return rotate(hc + Vec{x, y}, hc, tilt); };
  // Ears, relaxed: shorter, rounder, tipped out to the sides.
  for (double side : {-1.0, 1.0}) {
    const Vec inner = at(side * 14, -27), tip = at(side * 42, -40), outer = at(side * 40, -6);
    const Vec mid = (inner + tip + outer) / 3.0;
    cv.inked(triangle(inner, tip, outer, 6), ORANGE, INK, INK_W);
    cv.fill(triangle(lerp(inner, mid, 0.35), lerp(tip, mid, 0.4), lerp(outer, mid, 0.35), 3), EAR_PINK);
  }
  if (pj) cv.inked(ellipse(at(30, 26), 15, 7, tilt + 0.4), CUFF, INK, INK_W);
  // The front paws peek out from under the chin.
  for (const Vec paw : {Vec{56, 193}, Vec{84, 195}}) {
    // The cuff goes under its paw, and the head drawn later overlaps both, so the paws seem tucked
    // beneath the chin.
    if (pj) cv.inked(ellipse(paw + Vec{9, -3}, 9, 7, -0.2), CUFF, INK, INK_W);
    cv.inked(ellipse(paw, 11, 6.5, 0), CREAM, INK, INK_W);
    cv.fill(stroke({paw + Vec{-3.5, 1}, paw + Vec{-3.5, 5}}, 0.8), with_alpha(INK, 0.7));
    cv.fill(stroke({paw + Vec{2.5, 1}, paw + Vec{2.5, 5}}, 0.8), with_alpha(INK, 0.7));
  }
  Shape head = ellipse(hc, 40, 31, tilt);
  head = blend(std::move(head), ellipse(at(-23, 12), 21, 16, tilt), 9);
  head = blend(std::move(head), ellipse(at(23, 12), 21, 16, tilt), 9);
  cv.inked(head, fur_paint(hc.y - 34, hc.y + 28), INK, INK_W);
  cv.fill(rim(head, Vec{-4, -5}), rgb(0xc8611f, 0.22f));
  Shape white = unite(ellipse(at(-8, 16), 12, 9.5, tilt), ellipse(at(8, 16), 12, 9.5, tilt));
  white = blend(std::move(white), polygon({at(-5, 9), at(5, 9), at(1.2, -22), at(-1.2, -22)}, 2.5), 6);
  cv.fill(intersect(head, white), CREAM);
  for (double x : {-15.0, -7.0, 7.0, 15.0}) {
    cv.fill(intersect(head, capsule(at(x * 1.05, -35), at(x * 0.85, -23), 3, 1.1)), ORANGE_DEEP);
  }
  // Closed eyes, content.
  for (double side : {-1.0, 1.0}) {
    cv.fill(stroke(bezier(at(side * 17 - 8, 2), at(side * 17, 8), at(side * 17 + 8, 2)), 1.6), EYE);
    cv.fill(ellipse(at(side * 29, 14), 7, 4, tilt), BLUSH);
  }
  cv.inked(triangle(at(-4, 10), at(4, 10), at(0, 13.5), 1.6), PINK, INK, 1.0);
  cv.fill(stroke(bezier(at(0, 15), at(-1, 19), at(-5, 18.5)), 0.9), INK);
  cv.fill(stroke(bezier(at(0, 15), at(1, 19), at(5, 18.5)), 0.9), INK);
  cv.place({});

  // Three "z"s drift up and away, one after another, in a loop.
  for (int k = 0; k < 3; ++k) {
    // The letters run a third of a loop apart, so they follow one another evenly and phase 1 looks
    // like phase 0. They come after the placement reset, so breathing does not stretch them.
    const double s = std::fmod(phase + k / 3.0, 1.0);
    // Drifts from (108, 100) to (152, 20); the sine adds a sideways sway that is zero at both
    // ends.
    const Vec c = Vec{108, 100} + Vec{s * 44 + 5 * std::sin(2 * PI * s), -s * 80};
    // Fades in over the first fifth and out over the last quarter: s = 0.1 gives 0.5 and s = 0.9
    // gives 0.4. Being 0 at both ends hides the jump back to the start.
    const double alpha = std::min(1.0, std::min(s * 5, (1 - s) * 4));
    draw_z(cv, c, 8 + 10 * s, alpha);
  }
}

}  // namespace pimsy
