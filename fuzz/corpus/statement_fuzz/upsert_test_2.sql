CREATE TABLE e (code TEXT, i INT, f FLOAT, d DATE, dt DATETIME, s STRING(2), pw TEXT HASH, pw2 TEXT HASH)
CREATE UNIQUE INDEX ec ON e (code)
INSERT INTO e VALUES ('x', 1, 0.5, '2026-01-01', '2026-01-01 00:00:00:000', 'ab', 'old', 'old')
INSERT INTO e VALUES ('x', 7, 0.25, '2026-09-03', '2026-09-03 10:00:00:250', 'cd', 'new', 'zzz') 
INSERT INTO e (code, pw, pw2) VALUES ('probe', 'new', 'new')
INSERT INTO e (code, pw) VALUES ('x', 'abc') ON CONFLICT (code) DO UPDATE SET s = excluded.pw
CREATE TABLE k (code TEXT, n INT NOT NULL DEFAULT (0), m INT NOT NULL)
INSERT INTO k VALUES ('a', 1, 1) ON CONFLICT (code) DO UPDATE SET m = NULL
INSERT INTO k VALUES ('a', 1, 1) ON CONFLICT (code) DO UPDATE SET n = NULL
INSERT INTO k VALUES ('a', 1), ('b', 2)
INSERT INTO k VALUES ('c', 3), ('a', 0) ON CONFLICT (code) DO UPDATE SET code = 'b'
CREATE UNIQUE INDEX kn ON k (n)
