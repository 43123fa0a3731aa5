// Draws the button images of the form framework and writes them as PNG
// strips into a folder (resources/images), once at 1x and once at 2x
// ("NAME@2x.png"). A strip holds the images of one list side by side, each
// of the list's size; forms/uImages.cpp cuts them apart again.
//
// The program's icon is drawn by the same hand: "wmqpt.png" (32 px) and
// "wmqpt@2x.png" (64 px) beside the button images for the windows, and, when
// ICONDIR is given, the sizes a desktop menu asks for in the layout of the
// hicolor icon theme (ICONDIR/NxN/apps/wmqpt.png).
//
//   GenButtonImages OUTDIR [ICONDIR]
//
// The images are plain shapes (no text), so the output does not depend on
// the fonts of the machine. Run it (target button-images) after changing a
// drawing and commit the PNGs.
#include <QDir>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QString>
#include <cstdio>
#include <functional>

namespace {

// The text colour of every window; icons are drawn in it.
const QColor kLight(240, 255, 240);

// Draws image Index of a list at logical size W x H.
using TDrawImage = std::function<void(QPainter& p, int index, int w, int h)>;

QImage NewCanvas(int w, int h, int scale) {
  QImage image(w * scale, h * scale, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  return image;
}

// Writes the strip of Count images of W x H at one scale.
bool WriteStrip(const QString& path, int w, int h, int count, int scale, const TDrawImage& draw) {
  QImage strip = NewCanvas(w * count, h, scale);
  QPainter p(&strip);
  p.setRenderHint(QPainter::Antialiasing);
  for (int i = 0; i < count; ++i) {
    p.save();
    p.scale(scale, scale);
    p.translate(i * w, 0);
    p.setClipRect(0, 0, w, h);
    draw(p, i, w, h);
    p.restore();
  }
  p.end();
  return strip.save(path, "PNG");
}

// A button face is drawn whole (left edge + middle + right edge) and cut
// into the three lists. The corner radius is half a pixel less than the
// edge width: the rounded corners end inside the edges, so every column of
// the middle is the same and it stretches without seams.
struct TFaceStyle {
  QColor Top, Bottom, Border, Highlight;
  qreal Radius;
};

void DrawFace(QPainter& p, qreal w, qreal h, const TFaceStyle& s) {
  QRectF r(0.5, 0.5, w - 1, h - 1);
  QLinearGradient g(0, 0, 0, h);
  g.setColorAt(0, s.Top);
  g.setColorAt(1, s.Bottom);
  p.setPen(QPen(s.Border, 1));
  p.setBrush(g);
  p.drawRoundedRect(r, s.Radius, s.Radius);
  // A one-pixel line just inside the top edge (a highlight when up, a
  // shadow when pressed).
  p.setPen(QPen(s.Highlight, 1));
  p.drawLine(QPointF(s.Radius, 1.5), QPointF(w - s.Radius, 1.5));
}

// Bottom-bar buttons: blue, light edge line on top; pressed darker with the
// gradient reversed.
const TFaceStyle kBarUp{{84, 146, 206}, {18, 70, 128}, {2, 26, 54}, {170, 210, 245, 170}, 2.5};
const TFaceStyle kBarDown{{10, 42, 80}, {44, 102, 164}, {2, 20, 44}, {0, 0, 0, 90}, 2.5};
// Buttons elsewhere on a window: teal-blue with a light frame, so that they
// stand out against the dark window.
const TFaceStyle kPlainUp{{74, 150, 196}, {22, 88, 140}, {176, 214, 240}, {200, 232, 250, 150}, 1.5};
const TFaceStyle kPlainDown{{14, 58, 98}, {40, 112, 164}, {150, 190, 225}, {0, 0, 0, 90}, 1.5};

// The three lists of one face: EdgeL, Middle and EdgeR wide, H high.
bool WriteFaceLists(const QString& dir, const QString& suffix, int edge, int middle, int h,
                    const TFaceStyle& up, const TFaceStyle& down) {
  const int whole = edge + middle + edge;
  const struct {
    QString Name;
    int X, W;
  } parts[] = {{"imgbtnL" + suffix, 0, edge},
               {"imgbtnM" + suffix, edge, middle},
               {"imgbtnR" + suffix, edge + middle, edge}};
  for (const auto& part : parts) {
    for (int scale : {1, 2}) {
      TDrawImage draw = [&](QPainter& p, int index, int, int) {
        p.translate(-part.X, 0);
        DrawFace(p, whole, h, index == 0 ? up : down);
      };
      QString path = dir + "/" + part.Name + (scale == 2 ? "@2x" : "") + ".png";
      if (!WriteStrip(path, part.W, h, 2, scale, draw)) return false;
    }
  }
  return true;
}

// The bar's background: a dark line, a light line, then a blue gradient.
void DrawBarBackground(QPainter& p, int, int w, int h) {
  p.setRenderHint(QPainter::Antialiasing, false);
  QLinearGradient g(0, 2, 0, h);
  g.setColorAt(0, QColor(52, 110, 170));
  g.setColorAt(1, QColor(12, 50, 96));
  p.fillRect(QRectF(0, 2, w, h - 2), g);
  p.fillRect(QRectF(0, 0, w, 1), QColor(2, 28, 56));
  p.fillRect(QRectF(0, 1, w, 1), QColor(110, 160, 212));
}

// Icon strokes: light lines with a thin dark outline under them, legible on
// light and dark faces alike.
void StrokePath(QPainter& p, const QPainterPath& path, qreal width) {
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(QColor(0, 20, 40, 160), width + 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.drawPath(path);
  p.setPen(QPen(kLight, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.drawPath(path);
}

void FillPath(QPainter& p, const QPainterPath& path) {
  p.setPen(QPen(QColor(0, 20, 40, 160), 1.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(kLight);
  p.drawPath(path);
}

QPainterPath Triangle(QPointF a, QPointF b, QPointF c) {
  QPainterPath path(a);
  path.lineTo(b);
  path.lineTo(c);
  path.closeSubpath();
  return path;
}

// The 24 x 24 icons: OK, add, left, right, search, refresh, close (image 6,
// the main window's close box).
void DrawIcon(QPainter& p, int index, int, int) {
  QPainterPath path;
  switch (index) {
    case 0:  // OK
      path.moveTo(5, 12.5);
      path.lineTo(10, 17.5);
      path.lineTo(19, 6.5);
      StrokePath(p, path, 2.5);
      break;
    case 1:  // add
      path.moveTo(12, 5);
      path.lineTo(12, 19);
      path.moveTo(5, 12);
      path.lineTo(19, 12);
      StrokePath(p, path, 2.5);
      break;
    case 2:  // left
      FillPath(p, Triangle({6, 12}, {16, 5}, {16, 19}));
      break;
    case 3:  // right
      FillPath(p, Triangle({18, 12}, {8, 5}, {8, 19}));
      break;
    case 4:  // search
      path.addEllipse(QPointF(10, 10), 5.5, 5.5);
      path.moveTo(14, 14);
      path.lineTo(19.5, 19.5);
      StrokePath(p, path, 2.2);
      break;
    case 5:  // refresh
      path.arcMoveTo(QRectF(5, 5, 14, 14), 60);
      path.arcTo(QRectF(5, 5, 14, 14), 60, 280);
      StrokePath(p, path, 2.2);
      FillPath(p, Triangle({15.5, 3}, {19.5, 8}, {13, 9}));
      break;
    default:  // close
      path.addEllipse(QPointF(12, 12), 8.5, 8.5);
      path.moveTo(8.5, 8.5);
      path.lineTo(15.5, 15.5);
      path.moveTo(15.5, 8.5);
      path.lineTo(8.5, 15.5);
      StrokePath(p, path, 2);
      break;
  }
}

// A letter A from strokes (no font needed), Size high, bottom centre at X, Y.
void AddLetterA(QPainterPath& path, qreal x, qreal y, qreal size) {
  const qreal half = size * 0.42;
  path.moveTo(x - half, y);
  path.lineTo(x, y - size);
  path.lineTo(x + half, y);
  path.moveTo(x - half * 0.55, y - size * 0.36);
  path.lineTo(x + half * 0.55, y - size * 0.36);
}

// The 36 x 36 board navigation boxes: a round face with a glyph; images
// 0-5 up, 6-11 the same pressed (darker, glyph 1 px lower and further right).
// Glyphs: larger text, first page, previous page, next page, last page,
// smaller text.
void DrawNav(QPainter& p, int index, int w, int h) {
  const bool down = index >= 6;
  const TFaceStyle& face = down ? kBarDown : kBarUp;
  p.save();
  p.translate(2, 2);
  DrawFace(p, w - 4, h - 4, TFaceStyle{face.Top, face.Bottom, face.Border, face.Highlight, 6});
  p.restore();
  if (down) p.translate(1, 1);
  QPainterPath path;
  switch (index % 6) {
    case 0:  // larger text: A+
      AddLetterA(path, 15, 26, 15);
      path.moveTo(21, 12);
      path.lineTo(29, 12);
      path.moveTo(25, 8);
      path.lineTo(25, 16);
      StrokePath(p, path, 2);
      break;
    case 1:  // first page: a bar over an upward triangle
      path.moveTo(10, 10);
      path.lineTo(26, 10);
      StrokePath(p, path, 2.5);
      FillPath(p, Triangle({18, 13}, {26, 25}, {10, 25}));
      break;
    case 2:  // previous page
      FillPath(p, Triangle({18, 10}, {27, 24}, {9, 24}));
      break;
    case 3:  // next page
      FillPath(p, Triangle({18, 26}, {27, 12}, {9, 12}));
      break;
    case 4:  // last page: a downward triangle over a bar
      FillPath(p, Triangle({18, 23}, {26, 11}, {10, 11}));
      path.moveTo(10, 26);
      path.lineTo(26, 26);
      StrokePath(p, path, 2.5);
      break;
    default:  // smaller text: A-
      AddLetterA(path, 14, 25, 10);
      path.moveTo(21, 12);
      path.lineTo(29, 12);
      StrokePath(p, path, 2);
      break;
  }
}

// The program's icon on a 256-unit square: a light lorry on the windows'
// dark blue, on a road, with the two arcs of a message under way above it.
// Plain shapes only, like the buttons.
void DrawAppIcon(QPainter& p, int size) {
  p.save();
  p.scale(size / 256.0, size / 256.0);
  const QColor outline(0, 20, 40, 170);
  // The tile: rounded, lighter at the top.
  QLinearGradient tile(0, 8, 0, 248);
  tile.setColorAt(0, QColor(40, 124, 196));
  tile.setColorAt(1, QColor(5, 64, 115));
  p.setPen(QPen(QColor(2, 30, 60), 4));
  p.setBrush(tile);
  p.drawRoundedRect(QRectF(10, 10, 236, 236), 46, 46);
  p.setPen(QPen(QColor(170, 210, 245, 150), 3));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(QRectF(17, 17, 222, 222), 40, 40);

  // The road: a light band with dashes.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(2, 36, 70));
  p.drawRect(QRectF(22, 196, 212, 24));
  p.setBrush(QColor(240, 255, 240, 200));
  for (int x = 30; x < 230; x += 40) p.drawRoundedRect(QRectF(x, 205, 22, 6), 3, 3);

  auto shape = [&](const QPainterPath& path, const QColor& fill) {
    p.setPen(QPen(outline, 7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(path);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawPath(path);
  };
  // The load box and the cab, facing right.
  QPainterPath box;
  box.addRoundedRect(QRectF(34, 92, 126, 84), 8, 8);
  shape(box, kLight);
  QPainterPath cab;
  cab.moveTo(166, 112);
  cab.lineTo(198, 112);
  cab.quadTo(206, 112, 210, 120);
  cab.lineTo(224, 146);
  cab.lineTo(224, 176);
  cab.lineTo(166, 176);
  cab.closeSubpath();
  shape(cab, kLight);
  // The cab's window and the stripe along the box.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(22, 88, 140));
  QPainterPath window;
  window.moveTo(176, 121);
  window.lineTo(198, 121);
  window.lineTo(211, 145);
  window.lineTo(176, 145);
  window.closeSubpath();
  p.drawPath(window);
  p.drawRect(QRectF(44, 150, 106, 8));
  // Wheels: dark tyres with light hubs.
  for (qreal x : {70.0, 124.0, 196.0}) {
    p.setPen(QPen(outline, 4));
    p.setBrush(QColor(10, 30, 52));
    p.drawEllipse(QPointF(x, 184), 19, 19);
    p.setPen(Qt::NoPen);
    p.setBrush(kLight);
    p.drawEllipse(QPointF(x, 184), 7, 7);
  }
  // The message under way: two arcs above the box.
  QPainterPath arcs;
  for (qreal r : {22.0, 40.0}) {
    QRectF round(97 - r, 72 - r, 2 * r, 2 * r);
    arcs.arcMoveTo(round, 50);
    arcs.arcTo(round, 50, 80);
  }
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(outline, 13, Qt::SolidLine, Qt::RoundCap));
  p.drawPath(arcs);
  p.setPen(QPen(QColor(255, 214, 90), 8, Qt::SolidLine, Qt::RoundCap));
  p.drawPath(arcs);
  p.setPen(QPen(outline, 3));
  p.setBrush(QColor(255, 214, 90));
  p.drawEllipse(QPointF(97, 74), 8, 8);
  p.restore();
}

bool WriteAppIcon(const QString& path, int size) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  DrawAppIcon(p, size);
  p.end();
  return image.save(path, "PNG");
}

// The icon sizes of a desktop menu, in the hicolor theme's folders.
bool WriteThemeIcons(const QString& dir) {
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    const QString folder = QString("%1/%2x%2/apps").arg(dir).arg(size);
    if (!QDir().mkpath(folder) || !WriteAppIcon(folder + "/wmqpt.png", size)) return false;
  }
  return true;
}

bool WriteList(const QString& dir, const QString& name, int w, int h, int count, const TDrawImage& draw) {
  for (int scale : {1, 2}) {
    if (!WriteStrip(dir + "/" + name + (scale == 2 ? "@2x" : "") + ".png", w, h, count, scale, draw))
      return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s OUTDIR [ICONDIR]\n", argv[0]);
    return 2;
  }
  const QString dir = QString::fromLocal8Bit(argv[1]);
  const bool ok = WriteFaceLists(dir, "", 3, 40, 29, kBarUp, kBarDown) &&
                  WriteFaceLists(dir, "3", 2, 159, 23, kPlainUp, kPlainDown) &&
                  WriteList(dir, "imgbtnA", 24, 24, 7, DrawIcon) &&
                  WriteList(dir, "imgbtnN", 36, 36, 12, DrawNav) &&
                  WriteList(dir, "imgbtnbkg", 4, 32, 1, DrawBarBackground) &&
                  WriteAppIcon(dir + "/wmqpt.png", 32) && WriteAppIcon(dir + "/wmqpt@2x.png", 64) &&
                  (argc < 3 || WriteThemeIcons(QString::fromLocal8Bit(argv[2])));
  if (!ok) {
    std::fprintf(stderr, "%s: cannot write the images to %s\n", argv[0], argv[1]);
    return 1;
  }
  return 0;
}
