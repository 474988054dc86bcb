#pragma once
// The program's pictures, drawn at run time: the logo, the window icon and
// the tool buttons' glyphs. Needs a QGuiApplication.

#include <QIcon>
#include <QPixmap>

// The splash window's logo, Width x Height pixels.
QPixmap LumetraLogo(int Width, int Height);
// The main window's (and so the application's) icon.
QIcon LumetraIcon();

// The tool buttons' glyphs.
enum class TGlyph { Play, Stop, Locate, Details, Poster, Add, Remove, Refresh, FullScreen, Movies, Theater };
QIcon GlyphIcon(TGlyph Glyph);
