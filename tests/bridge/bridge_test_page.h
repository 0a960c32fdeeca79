// The page of the engine tests: forms posted in every way, a form the page cancels itself, a
// GET form, an external link, a device-configuration link and a download. Kept apart from the
// test source, whose meta-object compiler does not read raw strings with quotes in them.
#pragma once

#include <QByteArray>

inline const QByteArray TestPage =
    R"(<!DOCTYPE html><html><head><meta charset="utf-8"><title>page</title></head><body>
<form name="login" method="post" action="/post/form">
<input type="hidden" name="task" value="login"><input name="username" value="a b&amp;c=d/é~!'()*+%">
<textarea name="note">l1
l2</textarea><button type="submit" name="go" value="yes">Go</button><input type="submit" name="other" value="no">
</form>
<form name="stopped" method="post" action="/post/stopped" onsubmit="return false"><input name="x" value="1"><button id="s1">s</button></form>
<form name="prevented" method="post" action="/post/prevented"><input name="x" value="2"><button id="s2">s</button></form>
<script>document.forms.prevented.addEventListener('submit', function (e) { e.preventDefault(); });</script>
<form name="search" method="get" action="/page"><input name="q" value="1"></form>
<a id="ext" href="velmoratest:open-me" style="position:absolute;left:0;top:0;width:300px;height:80px;display:block">ext</a>
<a id="tounit" href="/page?action=tounit&amp;serial=S1&amp;unitname=N1&amp;devicetype=T1&amp;id=3">tounit</a>
<a id="dl" href="/dl">dl</a>
</body></html>)";
