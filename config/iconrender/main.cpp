// Build tool: renders an SVG drawing to square PNG files.
//   vexconf-iconrender SOURCE.svg OUTPUT_PREFIX SIZE...
// writes OUTPUT_PREFIX-SIZE.png for every size.
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QString>
#include <QSvgRenderer>

#include <cstdio>

int main(int argc, char** argv) {
  // At least one size must follow the source and the prefix; exit code 2 marks wrong usage and 1 a
  // read or write failure.
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s SOURCE.svg OUTPUT_PREFIX SIZE...\n", argv[0]);
    return 2;
  }
  // The offscreen platform lets the tool run without a display, and it has to be set before
  // QGuiApplication is constructed.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication application(argc, argv);
  QSvgRenderer renderer(QString::fromLocal8Bit(argv[1]));
  if (!renderer.isValid()) {
    std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
    return 1;
  }
  for (int i = 3; i < argc; ++i) {
    const int size = QString::fromLocal8Bit(argv[i]).toInt();
    QImage image(size, size, QImage::Format_ARGB32);
    // A new QImage holds uninitialised pixels, so it is cleared to transparent first; otherwise
    // any area the drawing leaves uncovered would hold garbage.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter);
    painter.end();
    // For example, the prefix out/vexconf with size 48 writes out/vexconf-48.png.
    const QString path = QStringLiteral("%1-%2.png").arg(QString::fromLocal8Bit(argv[2])).arg(size);
    if (!image.save(path, "PNG")) {
      std::fprintf(stderr, "%s: cannot write %s\n", argv[0], path.toLocal8Bit().constData());
      return 1;
    }
  }
  return 0;
}
