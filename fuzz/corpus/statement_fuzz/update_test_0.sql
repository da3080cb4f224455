CREATE TABLE t (id PK, x INT, nn INT NOT NULL, s STRING(3))
CREATE TABLE u (x INT)
INSERT INTO t (x, nn, s) VALUES (1, 1, 'a'), (2, 2, 'b')
UPDATE nosuch SET x = 1
UPDATE t SET nosuch = 1 WHERE zz = 1
UPDATE t SET nosuch = 1 WHERE x = 12345
UPDATE t SET X = 1
UPDATE t SET x = 3, id = 'abc'
UPDATE t SET x = 'abc'
UPDATE t SET s = 'abcd'
UPDATE t SET x = 5, nn = NULL
UPDATE t SET x = 1 WHERE EXISTS (SELECT * FROM u)
