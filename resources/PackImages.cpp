// Turns the button image strips (PNG) into the form the program reads at
// start: the pixels as they are drawn, so that a window's first paint does
// not wait for Qt's image readers (finding the format plugins and inflating
// the PNGs costs a start more than all its own images).
//
//   PackImages OUTDIR STRIP.png...
//
// writes OUTDIR/NAME.rgba for each STRIP NAME.png: the 4 bytes "WQIM", the
// width and the height as 32-bit little-endian numbers, then the rows of
// premultiplied RGBA, one byte a channel (the same bytes on any processor).
// forms/uImages.cpp reads them back.
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QString>
#include <QtEndian>
#include <cstdio>

namespace {

void PutLe32(QByteArray& out, quint32 v) {
  const quint32 le = qToLittleEndian(v);
  out.append(reinterpret_cast<const char*>(&le), sizeof le);
}

bool Pack(const QString& png, const QString& outDir) {
  const QImage image = QImage(png).convertToFormat(QImage::Format_RGBA8888_Premultiplied);
  if (image.isNull()) {
    std::fprintf(stderr, "PackImages: cannot read %s\n", qPrintable(png));
    return false;
  }
  QByteArray out("WQIM");
  PutLe32(out, static_cast<quint32>(image.width()));
  PutLe32(out, static_cast<quint32>(image.height()));
  for (int y = 0; y < image.height(); ++y)
    out.append(reinterpret_cast<const char*>(image.constScanLine(y)), image.width() * 4);
  const QString path = outDir + "/" + QFileInfo(png).completeBaseName() + ".rgba";
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(out) != out.size()) {
    std::fprintf(stderr, "PackImages: cannot write %s\n", qPrintable(path));
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: PackImages OUTDIR STRIP.png...\n");
    return 2;
  }
  const QString outDir = QString::fromLocal8Bit(argv[1]);
  for (int i = 2; i < argc; ++i) {
    if (!Pack(QString::fromLocal8Bit(argv[i]), outDir)) return 1;
  }
  return 0;
}
