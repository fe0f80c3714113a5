"""A small model of a terminal screen, to see what a person would see after a run."""
import codecs
import unicodedata


def cells(ch):
    return 2 if unicodedata.east_asian_width(ch) in ("W", "F") else 1


class Screen:
    """Plays a terminal's input: text (wrapped at the last column), carriage return, line
    feed, erase to the end of the line, cursor forward, and colour and cursor-visibility
    sequences (ignored); anything else fails the test. `frames` holds each row as it
    stood before every carriage return, so every progress line drawn can be looked at.
    `text()` is the screen at the end, a wrapped line as the rows it took."""

    def __init__(self, data, columns, resize=None):
        """resize=(n, columns): the window takes the new width once the first n bytes have
        been shown; rows longer than that are cut, as xterm cuts them."""
        self.columns = columns
        self.lines = [[]]
        self.row = self.col = 0
        self.frames = []
        self.wrapped = False
        decoder = codecs.getincrementaldecoder("utf-8")()
        if resize:
            n, narrower = resize
            self.play(decoder.decode(data[:n]))
            self.columns = narrower
            self.lines = [line[:narrower] for line in self.lines]
            self.col = min(self.col, narrower - 1)
            data = data[n:]
        self.play(decoder.decode(data, final=True))

    def play(self, text):
        columns = self.columns
        i = 0
        while i < len(text):
            ch = text[i]
            if ch == "\x1b":
                end = i + 2
                while not text[end].isalpha():
                    end += 1
                seq = text[i:end + 1]
                if seq == "\x1b[K":
                    del self.lines[self.row][self.col:]
                elif seq[-1] == "C":
                    self.col = min(self.col + int(seq[2:-1] or 1), columns - 1)
                else:
                    assert seq[-1] == "m" or seq in ("\x1b[?25l", "\x1b[?25h"), seq
                i = end + 1
                continue
            if ch == "\r":
                self.frames.append(self.line(self.row))
                self.col = 0
            elif ch == "\n":
                self.row += 1
                self.col = 0
                if self.row == len(self.lines):
                    self.lines.append([])
            else:
                assert ch >= " ", repr(ch)
                width = cells(ch)
                if self.col + width > columns:  # the terminal wraps onto a new row
                    self.wrapped = True
                    self.row += 1
                    self.col = 0
                    if self.row == len(self.lines):
                        self.lines.append([])
                line = self.lines[self.row]
                while len(line) < self.col:
                    line.append(" ")
                line[self.col:self.col + width] = [ch] + [""] * (width - 1)
                self.col += width
            i += 1

    def line(self, row):
        return "".join(self.lines[row]).rstrip(" ")

    def text(self):
        """The screen at the end, trailing blank lines left out."""
        rows = [self.line(r) for r in range(len(self.lines))]
        while rows and not rows[-1]:
            rows.pop()
        return rows
