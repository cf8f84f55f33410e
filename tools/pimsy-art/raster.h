// A small anti-aliased vector painter for the sample pet's pictures.
//
// Every shape is a signed distance field in pixels (negative inside) with a bounding box; filling
// one covers each pixel by how far its centre lies inside the edge, which gives clean one-pixel
// anti-aliasing at any size without supersampling. Shapes combine with union, intersection and
// difference, so patches (a white belly, stripes, moons) are clipped to the part they sit on.
//
// The canvas keeps premultiplied float RGBA and can carry one affine placement (translate, scale,
// mirror) so a whole pose can be drawn in its own coordinates and then moved, squashed or flipped.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

namespace pimsy {

inline constexpr double PI = 3.14159265358979323846;

struct Vec {
  double x = 0;
  double y = 0;
};
inline Vec operator+(Vec a, Vec b) { return {a.x + b.x, a.y + b.y}; }
inline Vec operator-(Vec a, Vec b) { return {a.x - b.x, a.y - b.y}; }
inline Vec operator*(Vec a, double k) { return {a.x * k, a.y * k}; }
inline Vec operator*(double k, Vec a) { return {a.x * k, a.y * k}; }
inline Vec operator/(Vec a, double k) { return {a.x / k, a.y / k}; }
inline double dot(Vec a, Vec b) { return a.x * b.x + a.y * b.y; }
inline double cross(Vec a, Vec b) { return a.x * b.y - a.y * b.x; }
inline double length(Vec a) { return std::sqrt(dot(a, a)); }
inline Vec lerp(Vec a, Vec b, double t) { return a + (b - a) * t; }
inline double lerp(double a, double b, double t) { return a + (b - a) * t; }
inline double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }
// Turns `p` around `centre` by `angle` radians (positive turns clockwise on screen, y grows down).
inline Vec rotate(Vec p, Vec centre, double angle) {
  const double c = std::cos(angle), s = std::sin(angle);
  const Vec d = p - centre;
  return {centre.x + d.x * c - d.y * s, centre.y + d.x * s + d.y * c};
}
inline Vec polar(double angle, double r) { return {std::cos(angle) * r, std::sin(angle) * r}; }

struct Box {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  static Box around(Vec c, double r) { return {c.x - r, c.y - r, c.x + r, c.y + r}; }
  Box grown(double w) const { return {x0 - w, y0 - w, x1 + w, y1 + w}; }
  Box moved(Vec v) const { return {x0 + v.x, y0 + v.y, x1 + v.x, y1 + v.y}; }
  bool empty() const { return x1 <= x0 || y1 <= y0; }
};
inline Box hull(Box a, Box b) {
  return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}
inline Box overlap(Box a, Box b) {
  return {std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}
inline Box bounds_of(const std::vector<Vec>& points, double pad) {
  Box b{1e9, 1e9, -1e9, -1e9};
  for (Vec p : points) b = hull(b, Box{p.x, p.y, p.x, p.y});
  return b.grown(pad);
}

// A region: its signed distance (pixels, negative inside) and a box that holds all of it.
struct Shape {
  std::function<double(Vec)> sdf;
  Box box;
  double at(Vec p) const { return sdf(p); }
};

// ---- primitives ----

inline Shape circle(Vec c, double r) {
  return {[=](Vec p) { return length(p - c) - r; }, Box::around(c, r)};
}

// An ellipse turned by `angle`. The distance is an approximation that is exact on the edge, which
// is all the anti-aliasing needs.
inline Shape ellipse(Vec c, double rx, double ry, double angle = 0) {
  const double ca = std::cos(angle), sa = std::sin(angle);
  const double r = std::max(rx, ry);
  return {[=](Vec p) {
            const Vec d = p - c;
            const Vec q{d.x * ca + d.y * sa, -d.x * sa + d.y * ca};
            const double k0 = length(Vec{q.x / rx, q.y / ry});
            const double k1 = length(Vec{q.x / (rx * rx), q.y / (ry * ry)});
            if (k1 < 1e-9) return -std::min(rx, ry);
            return k0 * (k0 - 1.0) / k1;
          },
          Box::around(c, r)};
}

inline double segment_distance(Vec p, Vec a, Vec b) {
  const Vec pa = p - a, ba = b - a;
  const double bb = dot(ba, ba);
  const double h = bb > 0 ? clamp01(dot(pa, ba) / bb) : 0.0;
  return length(pa - ba * h);
}

// A stroke from `a` to `b` with round ends, radius `ra` at `a` narrowing (or widening) to `rb`.
inline Shape capsule(Vec a, Vec b, double ra, double rb) {
  return {[=](Vec p) {
            const Vec pa = p - a, ba = b - a;
            const double bb = dot(ba, ba);
            const double h = bb > 0 ? clamp01(dot(pa, ba) / bb) : 0.0;
            return length(pa - ba * h) - lerp(ra, rb, h);
          },
          hull(Box::around(a, ra), Box::around(b, rb))};
}
inline Shape capsule(Vec a, Vec b, double r) { return capsule(a, b, r, r); }

// A filled polygon (any simple polygon), corners rounded by `round` pixels; the outline grows by
// `round`, so pass points that sit `round` inside the wanted edge.
inline Shape polygon(std::vector<Vec> v, double round = 0) {
  const Box box = bounds_of(v, round);
  return {[v = std::move(v), round](Vec p) {
            double d = dot(p - v[0], p - v[0]);
            double s = 1.0;
            for (std::size_t i = 0, j = v.size() - 1; i < v.size(); j = i, ++i) {
              const Vec e = v[j] - v[i], w = p - v[i];
              const Vec b = w - e * clamp01(dot(w, e) / dot(e, e));
              d = std::min(d, dot(b, b));
              const bool c1 = p.y >= v[i].y, c2 = p.y < v[j].y, c3 = e.x * w.y > e.y * w.x;
              if ((c1 && c2 && c3) || (!c1 && !c2 && !c3)) s = -s;
            }
            return s * std::sqrt(d) - round;
          },
          box};
}

inline Shape triangle(Vec a, Vec b, Vec c, double round = 0) { return polygon({a, b, c}, round); }

// Points along a cubic Bézier curve.
inline std::vector<Vec> bezier(Vec p0, Vec p1, Vec p2, Vec p3, int steps = 24) {
  std::vector<Vec> out;
  out.reserve(steps + 1);
  for (int i = 0; i <= steps; ++i) {
    const double t = double(i) / steps, u = 1 - t;
    out.push_back(p0 * (u * u * u) + p1 * (3 * u * u * t) + p2 * (3 * u * t * t) + p3 * (t * t * t));
  }
  return out;
}
inline std::vector<Vec> bezier(Vec p0, Vec p1, Vec p2, int steps = 20) {
  std::vector<Vec> out;
  out.reserve(steps + 1);
  for (int i = 0; i <= steps; ++i) {
    const double t = double(i) / steps, u = 1 - t;
    out.push_back(p0 * (u * u) + p1 * (2 * u * t) + p2 * (t * t));
  }
  return out;
}

// A round-ended stroke along a polyline whose radius goes from `r0` at the first point to `r1` at
// the last.
inline Shape stroke(std::vector<Vec> pts, double r0, double r1) {
  const Box box = bounds_of(pts, std::max(r0, r1));
  std::vector<double> along(pts.size(), 0.0);
  for (std::size_t i = 1; i < pts.size(); ++i) along[i] = along[i - 1] + length(pts[i] - pts[i - 1]);
  const double total = std::max(along.back(), 1e-9);
  return {[pts = std::move(pts), along = std::move(along), total, r0, r1](Vec p) {
            double best = std::numeric_limits<double>::max();
            for (std::size_t i = 1; i < pts.size(); ++i) {
              const Vec a = pts[i - 1], b = pts[i];
              const Vec pa = p - a, ba = b - a;
              const double bb = dot(ba, ba);
              const double h = bb > 0 ? clamp01(dot(pa, ba) / bb) : 0.0;
              const double t = (along[i - 1] + (along[i] - along[i - 1]) * h) / total;
              best = std::min(best, length(pa - ba * h) - lerp(r0, r1, t));
            }
            return best;
          },
          box};
}
inline Shape stroke(std::vector<Vec> pts, double r) { return stroke(std::move(pts), r, r); }

// The strip across direction `dir` (a unit vector) between distances `from` and `to` from `a`, cut
// to a square of `reach` around `a`; meant for intersecting with a shape.
inline Shape band(Vec a, Vec dir, double from, double to, double reach = 60) {
  return {[=](Vec p) {
            const double t = dot(p - a, dir);
            return std::max(from - t, t - to);
          },
          Box::around(a, reach)};
}

// ---- combinations ----

inline Shape unite(Shape a, Shape b) {
  const Box box = hull(a.box, b.box);
  return {[a = std::move(a.sdf), b = std::move(b.sdf)](Vec p) { return std::min(a(p), b(p)); }, box};
}
// A union whose seam is filled in smoothly over about `k` pixels (cheeks melting into a head).
inline Shape blend(Shape a, Shape b, double k) {
  const Box box = hull(a.box, b.box).grown(k * 0.25);
  return {[a = std::move(a.sdf), b = std::move(b.sdf), k](Vec p) {
            const double da = a(p), db = b(p);
            const double h = clamp01(0.5 + 0.5 * (db - da) / k);
            return lerp(db, da, h) - k * h * (1 - h);
          },
          box};
}
inline Shape intersect(Shape a, Shape b) {
  const Box box = overlap(a.box, b.box);
  return {[a = std::move(a.sdf), b = std::move(b.sdf)](Vec p) { return std::max(a(p), b(p)); }, box};
}
inline Shape subtract(Shape a, Shape b) {
  const Box box = a.box;
  return {[a = std::move(a.sdf), b = std::move(b.sdf)](Vec p) { return std::max(a(p), -b(p)); }, box};
}
inline Shape grow(Shape a, double w) {
  const Box box = a.box.grown(std::max(w, 0.0));
  return {[a = std::move(a.sdf), w](Vec p) { return a(p) - w; }, box};
}
inline Shape moved(Shape a, Vec v) {
  const Box box = a.box.moved(v);
  return {[a = std::move(a.sdf), v](Vec p) { return a(p - v); }, box};
}
// The part of `a` that a copy of `a` moved by `v` does not cover: a crescent of shade or light
// along one side.
inline Shape rim(const Shape& a, Vec v) { return subtract(a, moved(a, v)); }

// ---- colour and canvas ----

struct Colour {
  float r = 0, g = 0, b = 0, a = 1;  // straight alpha, 0..1
};
inline Colour rgb(std::uint32_t hex, float alpha = 1.0f) {
  return {((hex >> 16) & 0xff) / 255.0f, ((hex >> 8) & 0xff) / 255.0f, (hex & 0xff) / 255.0f, alpha};
}
inline Colour mix(Colour a, Colour b, double t) {
  const float k = float(t);
  return {a.r + (b.r - a.r) * k, a.g + (b.g - a.g) * k, a.b + (b.b - a.b) * k, a.a + (b.a - a.a) * k};
}
inline Colour with_alpha(Colour c, double a) { return {c.r, c.g, c.b, float(c.a * a)}; }

// The colour of a fill at a point (solid, gradient or pattern), in the drawing's own coordinates.
using Paint = std::function<Colour(Vec)>;
inline Paint solid(Colour c) {
  return [c](Vec) { return c; };
}
// A colour that runs from `top` at y0 to `bottom` at y1.
inline Paint vertical(Colour top, Colour bottom, double y0, double y1) {
  return [=](Vec p) { return mix(top, bottom, clamp01((p.y - y0) / (y1 - y0))); };
}

// How the drawing's coordinates sit on the canvas: canvas = origin + (local - pivot) * scale + pivot.
// A negative x scale mirrors the drawing around the pivot.
struct Placement {
  Vec origin{0, 0};
  Vec pivot{0, 0};
  double sx = 1, sy = 1;
};

class Canvas {
 public:
  Canvas(int width, int height) : w_(width), h_(height), px_(std::size_t(width) * height * 4, 0.0f) {}

  int width() const { return w_; }
  int height() const { return h_; }
  void place(Placement p) { at_ = p; }
  // The fraction of everything drawn from now on that shows (for fading a whole layer in or out).
  void set_opacity(double o) { opacity_ = o; }

  void fill(const Shape& s, const Paint& paint) {
    const double k = std::min(std::abs(at_.sx), std::abs(at_.sy));
    const Box cb = to_canvas(s.box).grown(1.5);
    const int x0 = std::max(0, int(std::floor(cb.x0))), y0 = std::max(0, int(std::floor(cb.y0)));
    const int x1 = std::min(w_, int(std::ceil(cb.x1))), y1 = std::min(h_, int(std::ceil(cb.y1)));
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        const Vec local = to_local({x + 0.5, y + 0.5});
        const double d = s.at(local) * k;
        const double cover = clamp01(0.5 - d);
        if (cover <= 0) continue;
        const Colour c = paint(local);
        blend_over(x, y, c, cover * opacity_);
      }
    }
  }
  void fill(const Shape& s, Colour c) { fill(s, solid(c)); }

  // Paints `s` over an outline `width` pixels wide: the cartoon look of every part.
  void inked(const Shape& s, const Paint& paint, Colour ink, double width) {
    fill(grow(s, width), ink);
    fill(s, paint);
  }
  void inked(const Shape& s, Colour c, Colour ink, double width) { inked(s, solid(c), ink, width); }

  // Copies this canvas, as 8-bit straight RGBA, into `out` (a picture `out_width` pixels wide) with
  // its top-left corner at (ox, oy).
  void copy_to(std::vector<std::uint8_t>& out, int out_width, int ox, int oy) const {
    for (int y = 0; y < h_; ++y) {
      for (int x = 0; x < w_; ++x) {
        const float* p = &px_[(std::size_t(y) * w_ + x) * 4];
        std::uint8_t* q = &out[(std::size_t(oy + y) * out_width + (ox + x)) * 4];
        const float a = std::clamp(p[3], 0.0f, 1.0f);
        const int a8 = int(std::lround(a * 255.0f));
        if (a8 == 0) {
          q[0] = q[1] = q[2] = q[3] = 0;
          continue;
        }
        for (int i = 0; i < 3; ++i) q[i] = std::uint8_t(std::lround(std::clamp(p[i] / a, 0.0f, 1.0f) * 255.0f));
        q[3] = std::uint8_t(a8);
      }
    }
  }

 private:
  Vec to_canvas(Vec l) const {
    return {at_.origin.x + (l.x - at_.pivot.x) * at_.sx + at_.pivot.x,
            at_.origin.y + (l.y - at_.pivot.y) * at_.sy + at_.pivot.y};
  }
  Box to_canvas(Box b) const {
    const Vec a = to_canvas(Vec{b.x0, b.y0}), c = to_canvas(Vec{b.x1, b.y1});
    return {std::min(a.x, c.x), std::min(a.y, c.y), std::max(a.x, c.x), std::max(a.y, c.y)};
  }
  Vec to_local(Vec c) const {
    return {(c.x - at_.origin.x - at_.pivot.x) / at_.sx + at_.pivot.x,
            (c.y - at_.origin.y - at_.pivot.y) / at_.sy + at_.pivot.y};
  }
  void blend_over(int x, int y, Colour c, double cover) {
    float* p = &px_[(std::size_t(y) * w_ + x) * 4];
    const float a = float(c.a * cover);
    p[0] = c.r * a + p[0] * (1 - a);
    p[1] = c.g * a + p[1] * (1 - a);
    p[2] = c.b * a + p[2] * (1 - a);
    p[3] = a + p[3] * (1 - a);
  }

  int w_, h_;
  std::vector<float> px_;
  Placement at_;
  double opacity_ = 1.0;
};

}  // namespace pimsy
