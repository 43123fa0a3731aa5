// Build tool, run by hand: draws the portraits of the local exchange's demo
// people (simple faces, 96 x 128) as baseline JPEG files into a folder:
//
//   GenPortraits OUTPUT_DIR
//
// The JPEGs are committed (resources/portraits) and embedded into the
// exchange, which has no image library of its own.
#include <QColor>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <cstdio>

namespace {

struct Portrait {
  const char* file;
  QColor background, skin, hair, shirt;
  bool longHair;
};

void Draw(const Portrait& p, QImage& image) {
  image.fill(p.background);
  QPainter g(&image);
  g.setRenderHint(QPainter::Antialiasing);
  g.setPen(Qt::NoPen);
  g.setBrush(p.shirt);
  g.drawEllipse(QRect(6, 94, 84, 74));
  g.setBrush(p.skin);
  g.drawRect(QRect(40, 76, 16, 22));
  if (p.longHair) {
    g.setBrush(p.hair);
    g.drawRoundedRect(QRect(22, 22, 52, 76), 20, 20);
  }
  g.setBrush(p.skin);
  g.drawEllipse(QRect(27, 26, 42, 54));
  g.setBrush(p.hair);
  g.drawChord(QRect(24, 16, 48, 40), 0, 180 * 16);
  g.setBrush(QColor(35, 30, 30));
  g.drawEllipse(QRect(37, 47, 5, 4));
  g.drawEllipse(QRect(54, 47, 5, 4));
  g.setPen(QPen(p.skin.darker(140), 1.5));
  g.drawLine(QPointF(48, 52), QPointF(46, 61));
  g.drawArc(QRect(40, 60, 16, 8), 200 * 16, 140 * 16);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: GenPortraits OUTPUT_DIR\n");
    return 64;
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const Portrait portraits[] = {
      {"p1.jpg", {196, 210, 228}, {238, 203, 173}, {40, 32, 28}, {40, 80, 150}, false},
      {"p2.jpg", {210, 220, 200}, {232, 196, 164}, {30, 24, 22}, {150, 40, 50}, true},
      {"p3.jpg", {220, 214, 200}, {226, 188, 156}, {90, 90, 92}, {60, 110, 70}, false},
      {"p4.jpg", {200, 214, 226}, {240, 208, 180}, {50, 36, 30}, {200, 150, 60}, true},
      {"p5.jpg", {226, 206, 206}, {220, 180, 150}, {25, 20, 20}, {70, 70, 80}, false},
  };
  for (const Portrait& p : portraits) {
    QImage image(96, 128, QImage::Format_RGB32);
    Draw(p, image);
    const QString path = QString::fromLocal8Bit(argv[1]) + "/" + p.file;
    if (!image.save(path, "JPEG", 80)) {
      std::fprintf(stderr, "GenPortraits: cannot write %s\n", qPrintable(path));
      return 1;
    }
  }
  return 0;
}
