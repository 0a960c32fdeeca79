// TForm_Splashscreen: "Loading ..." with the program's name, version and logo while the client starts.
#pragma once

#include <QWidget>

class TForm_Splashscreen : public QWidget
{
    Q_OBJECT
public:
    explicit TForm_Splashscreen(const QString &imagesDirectory, QWidget *parent = nullptr);
};
